// The shared rules the window's markup asks for while it draws (present/texts.h): QML reaches them as the
// singleton SharedRules of Velmora.Native.
#pragma once

#include <QObject>

namespace velmora::desktop {

class SharedRules : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  // 0 high, 1 medium, 2 low: the colours of a record's confidence pill.
  Q_INVOKABLE int confidence_band(int confidence) const;
};

void register_shared_rules();

}  // namespace velmora::desktop
