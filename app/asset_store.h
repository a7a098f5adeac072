// The page's files, compiled into the program: looked up by path with the fallbacks of a single-page
// origin, each with the content type it is served under, and the script digests the policy allows.
#pragma once

#include <map>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace velmora::shell {

struct Asset {
  QByteArray bytes;  // as stored, unchanged
  QByteArray mime;
};

class AssetStore {
 public:
  // Adds or replaces the file at `path` (beginning with "/"); its content type is decided here.
  void add(const QString& path, QByteArray bytes);
  // The file stored at exactly `path`, or nothing.
  const Asset* find(const QString& path) const;

  // What a request for `path` is answered with: the path itself, then the path with ".html", then
  // with "/index.html", and at last "/index.html". Nothing only when the store has no "/index.html".
  struct Resolved {
    QString path;
    const Asset* asset = nullptr;
  };
  std::optional<Resolved> resolve(const QString& path) const;

  // Script digest sources in the policy's quoted form: those for every page, and those of one page.
  void set_digests_for_all_pages(QStringList digests) { all_pages_ = std::move(digests); }
  void set_digests_for(const QString& page, QStringList digests) { per_page_[page] = std::move(digests); }
  const QStringList& digests_for_all_pages() const { return all_pages_; }
  QStringList digests_for(const QString& page) const;

  QStringList paths() const;

  // The content type of a file: from its leading bytes where they tell (HTML documents, WOFF and WOFF2
  // fonts), otherwise from the path's extension.
  static QByteArray content_type(const QString& path, const QByteArray& bytes);

 private:
  std::map<QString, Asset> assets_;
  QStringList all_pages_;
  std::map<QString, QStringList> per_page_;
};

}  // namespace velmora::shell
