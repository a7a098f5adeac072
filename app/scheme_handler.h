// Answers the web view's requests for the program's origin from the embedded asset store; an HTML
// document goes out with the completed security policy and the page API in its head.
#pragma once

#include <memory>

#include <QWebEngineUrlSchemeHandler>

#include "config.h"

namespace velmora::shell {

class SchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  SchemeHandler(std::shared_ptr<const AppConfig> config, QObject* parent = nullptr);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

  // The scheme must be known to the web engine before the application object exists.
  static void register_scheme();

 private:
  std::shared_ptr<const AppConfig> config_;
  QByteArray shell_block_;     // what goes into every document's head after the policy
  QByteArray channel_script_;  // Qt's web channel client, from its own resource
};

}  // namespace velmora::shell
