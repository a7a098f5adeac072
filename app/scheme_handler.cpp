/*
 * Serves the program's own origin out of memory. The constructor builds the shell block and loads
 * Qt's channel script once; requestStarted then checks host and method and picks the body by path.
 * HTML goes through prepare_document on each request, while other assets leave unchanged.
 */
#include "scheme_handler.h"

#include <QBuffer>
#include <QFile>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "shell_paths.h"

namespace velmora::shell {

void SchemeHandler::register_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                  QWebEngineUrlScheme::LocalAccessAllowed | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

SchemeHandler::SchemeHandler(std::shared_ptr<const AppConfig> config, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), config_(std::move(config)) {
  shell_block_ = QByteArray("<script src=\"") + kWebChannelScriptPath + "\"></script><script>" +
                 config_->page_api_script + "</script>";
  // If the resource does not open, the script stays empty and only requests for it fail as not
  // found.
  QFile channel(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
  if (channel.open(QIODevice::ReadOnly)) channel_script_ = channel.readAll();
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QString path = url.path(QUrl::FullyDecoded);
  QByteArray body;
  QByteArray mime;
  if (path == QLatin1String(kWebChannelScriptPath)) {
    if (channel_script_.isEmpty()) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    body = channel_script_;
    mime = "text/javascript";
  } else {
    const auto found = config_->assets->resolve(path.isEmpty() ? QStringLiteral("/") : path);
    if (!found) {
      job->fail(QWebEngineUrlRequestJob::UrlNotFound);
      return;
    }
    mime = found->asset->mime;
    if (mime == "text/html") {
      // script-src itself lists only 'self', so an inline script needs its digest added here.
      QStringList digests = config_->assets->digests_for_all_pages();
      digests << config_->assets->digests_for(found->path);
      body = prepare_document(found->asset->bytes, config_->policy, digests, shell_block_).html;
    } else {
      body = found->asset->bytes;
    }
  }
  // The job is the buffer's parent, so the data outlives this call and goes with the job.
  auto* device = new QBuffer(job);
  device->setData(body);
  job->reply(mime, device);
}

}  // namespace velmora::shell
