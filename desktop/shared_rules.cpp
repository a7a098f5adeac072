#include "shared_rules.h"

#include <QQmlEngine>

#include "present/texts.h"

namespace velmora::desktop {

int SharedRules::confidence_band(int confidence) const {
  return static_cast<int>(velmora::confidence_band(confidence));
}

void register_shared_rules() {
  static const bool done = [] {
    qmlRegisterSingletonType<SharedRules>(
        "Velmora.Native", 1, 0, "SharedRules",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new SharedRules; });
    return true;
  }();
  (void)done;
}

}  // namespace velmora::desktop
