/*
 * Checks which content type an AssetStore gives a file and which stored file answers a requested
 * path. Content types come from a static function that needs only a path and the leading bytes,
 * while resolution runs on a small store filled through add.
 */
#include "asset_store.h"

#include <gtest/gtest.h>

#include "qt_print.h"

namespace velmora::shell {
namespace {

TEST(AssetStore, ContentTypeFromLeadingBytesBeforeExtension) {
  struct Case {
    const char* path;
    QByteArray bytes;
    const char* mime;
  };
  // Recognised bytes win over the name: /odd.css starts with an html tag and is text/html.
  // Otherwise the extension decides, so /header.js stays a script although it begins with
  // "<header". The dot in /dir.v2/file belongs to the folder and counts as no extension.
  const Case cases[] = {
      {"/index.html", "<!DOCTYPE html><html>", "text/html"},
      {"/page", "\xEF\xBB\xBF \n<!doctype HTML>\n", "text/html"},
      {"/odd.css", "<html lang=\"zh-TW\">", "text/html"},
      {"/f.woff2", QByteArray("wOF2\0\1\0\0", 8), "application/font-woff"},
      {"/f.bin", QByteArray("wOFF\0\1\0\0", 8), "application/font-woff"},
      {"/header.js", "<header>not a document</header>", "text/javascript"},
      {"/app.js", "'use strict';", "text/javascript"},
      {"/vendor/tailwind.css", "*,:after{}", "text/css"},
      {"/src/input.css", "@tailwind base;\n", "text/css"},
      {"/notes.html", "plain text", "text/html"},
      {"/blob", "\x01\x02", "application/octet-stream"},
      {"/dir.v2/file", "x", "application/octet-stream"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AssetStore::content_type(QString::fromLatin1(c.path), c.bytes), QByteArray(c.mime)) << c.path;
}

TEST(AssetStore, ResolvesWithTheFallbacksOfASinglePageOrigin) {
  AssetStore store;
  store.add("/index.html", "<!DOCTYPE html>index");
  store.add("/about.html", "<!DOCTYPE html>about");
  store.add("/docs/index.html", "<!DOCTYPE html>docs");
  store.add("/app.js", "js");
  const std::pair<const char*, const char*> cases[] = {
      {"/app.js", "/app.js"},         {"/about", "/about.html"}, {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"}, {"/", "/index.html"},      {"/no/such/page", "/index.html"},
      {"/app.js/", "/index.html"},    {"app.js", "/app.js"},     {"/APP.JS", "/index.html"},
  };
  for (const auto& [asked, served] : cases) {
    auto r = store.resolve(QString::fromLatin1(asked));
    ASSERT_TRUE(r) << asked;
    EXPECT_EQ(r->path, QString::fromLatin1(served)) << asked;
    // Both must be the same pointer: resolve hands out the store's own entry.
    EXPECT_EQ(r->asset, store.find(r->path));
  }
  // An empty store has no /index.html, so even the last fallback finds nothing.
  EXPECT_FALSE(AssetStore().resolve("/index.html"));
}

}  // namespace
}  // namespace velmora::shell
