/*
 * Holds files in memory by path and picks the one that answers a request. A file's content type is
 * worked out once, as it is added, from its first bytes or else its extension, so a lookup only
 * hands out what is stored. A request tries a short list of paths in order and takes the first
 * exact match. Results point into the map, so they must not outlive the store, and no lock is
 * taken here.
 */
#include "asset_store.h"

namespace velmora::shell {

namespace {

// Whether the bytes begin an HTML document: after a byte-order mark and white space, a doctype or one
// of the document's outer elements, followed by white space or the tag's end.
bool looks_like_html(const QByteArray& bytes) {
  QByteArrayView v(bytes);
  if (v.startsWith("\xEF\xBB\xBF")) v = v.sliced(3);
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!v.empty() && space(v.front())) v = v.sliced(1);
  // Sixteen bytes are enough: the longest tag has 14 characters, and one more byte shows what
  // follows it.
  const QByteArray head = v.first(std::min<qsizetype>(v.size(), 16)).toByteArray().toLower();
  for (QByteArrayView tag : {"<!doctype html", "<html", "<head", "<body"}) {
    // The strict size test keeps the index below in range. "<header>" does not pass, because
    // "<head" is followed by "e".
    if (head.size() > tag.size() && head.startsWith(tag) &&
        (space(head[tag.size()]) || head[tag.size()] == '>'))
      return true;
  }
  return false;
}

}  // namespace

QByteArray AssetStore::content_type(const QString& path, const QByteArray& bytes) {
  if (bytes.startsWith("wOFF") || bytes.startsWith("wOF2")) return "application/font-woff";
  if (looks_like_html(bytes)) return "text/html";
  const qsizetype slash = path.lastIndexOf('/');
  const qsizetype dot = path.lastIndexOf('.');
  // A dot in a folder name does not count: "/v1.2/readme" has its last dot at 3 and last slash at
  // 5, so the extension is empty.
  const QString ext = dot > slash ? path.mid(dot + 1).toLower() : QString();
  if (ext == u"css") return "text/css";
  if (ext == u"js" || ext == u"mjs") return "text/javascript";
  if (ext == u"html" || ext == u"htm") return "text/html";
  if (ext == u"woff" || ext == u"woff2") return "application/font-woff";
  if (ext == u"json") return "application/json";
  if (ext == u"png") return "image/png";
  if (ext == u"svg") return "image/svg+xml";
  return "application/octet-stream";
}

void AssetStore::add(const QString& path, QByteArray bytes) {
  Asset a{std::move(bytes), {}};
  // Reads `a.bytes`, since `bytes` was moved from on the line before.
  a.mime = content_type(path, a.bytes);
  assets_[path] = std::move(a);
}

const Asset* AssetStore::find(const QString& path) const {
  auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : &it->second;
}

std::optional<AssetStore::Resolved> AssetStore::resolve(const QString& path) const {
  QString p = path.startsWith('/') ? path : QStringLiteral("/") + path;
  QString folder = p;
  while (folder.size() > 1 && folder.endsWith('/')) folder.chop(1);
  // Emptied so that the root gives "/index.html" and not "//index.html"; "/docs/" gives
  // "/docs/index.html".
  if (folder == u"/") folder.clear();
  for (const QString& candidate : {p, p + QStringLiteral(".html"), folder + QStringLiteral("/index.html"),
                                   QStringLiteral("/index.html")}) {
    if (const Asset* a = find(candidate)) return Resolved{candidate, a};
  }
  return std::nullopt;
}

QStringList AssetStore::digests_for(const QString& page) const {
  auto it = per_page_.find(page);
  return it == per_page_.end() ? QStringList() : it->second;
}

QStringList AssetStore::paths() const {
  QStringList out;
  for (const auto& [path, asset] : assets_) out << path;
  return out;
}

}  // namespace velmora::shell
