/*
 * Checks the configuration that generate_context builds: the embedded page files, the main window,
 * its permissions, the script digest and the identity. Most tests build a fresh configuration
 * directly, and one builds it through the variant that uses its own thread and reports failure in
 * a string.
 */
#include "config.h"

#include <QCryptographicHash>

#include <gtest/gtest.h>

#include "qt_print.h"

#include "page_api_digest.h"
#include "shell.h"

namespace velmora::shell {
namespace {

TEST(Config, TheEightPageFilesWithTheirContentTypes) {
  const AppConfig c = generate_context();
  const std::pair<const char*, const char*> expected[] = {
      {"/index.html", "text/html"},
      {"/app.js", "text/javascript"},
      {"/src/input.css", "text/css"},
      {"/vendor/fontawesome.css", "text/css"},
      {"/vendor/tailwind.css", "text/css"},
      {"/vendor/webfonts/fa-brands-400.woff2", "application/font-woff"},
      {"/vendor/webfonts/fa-regular-400.woff2", "application/font-woff"},
      {"/vendor/webfonts/fa-solid-900.woff2", "application/font-woff"},
  };
  QStringList paths;
  for (const auto& [path, mime] : expected) {
    paths << path;
    const Asset* a = c.assets->find(path);
    ASSERT_NE(a, nullptr) << path;
    EXPECT_EQ(a->mime, QByteArray(mime)) << path;
    EXPECT_FALSE(a->bytes.isEmpty()) << path;
  }
  // paths() is expected in sorted order. Comparing the whole list also fails when an additional
  // file slips in, which the loop above would not notice.
  paths.sort();
  EXPECT_EQ(c.assets->paths(), paths);
  // The icon style sheet finds its fonts beside it.
  const QByteArray& css = c.assets->find("/vendor/fontawesome.css")->bytes;
  // Relative to /vendor/fontawesome.css, webfonts/ leads to /vendor/webfonts/, where the fonts are
  // stored; ../webfonts/ would lead to /webfonts/, which holds none.
  EXPECT_FALSE(css.contains("../webfonts/"));
  EXPECT_TRUE(css.contains("url(webfonts/fa-solid-900.woff2)"));
  EXPECT_EQ(c.assets->find("/src/input.css")->bytes,
            "@tailwind base;\n@tailwind components;\n@tailwind utilities;\n");
}

TEST(Config, WindowPolicyPermissionsAndTheApiDigest) {
  const AppConfig c = generate_context();
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->title, "Velmora — Enterprise Recovery Suite");
  EXPECT_EQ(std::make_pair(w->width, w->height), std::make_pair(1480, 940));
  EXPECT_EQ(std::make_pair(w->min_width, w->min_height), std::make_pair(1100, 700));
  // The sets are compared whole, so a newly granted operation fails here until it is listed.
  EXPECT_EQ(c.permissions_of("main").operations,
            (std::set<std::string>{op::kMessage, op::kOpen, op::kSave, op::kReveal}));
  EXPECT_TRUE(c.permissions_of("other").operations.empty());
  // The digest is computed again from the script's bytes and written as a policy source, quotes
  // included. It applies to all pages, so /index.html has none of its own.
  EXPECT_EQ(
      c.assets->digests_for_all_pages(),
      QStringList{"'sha256-" +
                  QCryptographicHash::hash(c.page_api_script, QCryptographicHash::Sha256).toBase64() + "'"});
  EXPECT_TRUE(c.assets->digests_for("/index.html").isEmpty());
  EXPECT_FALSE(c.icon.isNull());
}

TEST(Config, BuiltOnItsOwnThread) {
  std::string error;
  auto c = generate_context_on_own_thread(error);
  ASSERT_TRUE(c) << error;
  EXPECT_EQ(c->identity.version, "1.0.0");
  EXPECT_EQ(c->identity.identifier, "com.velmora.app");
}

TEST(Config, TitleByRights) {
  EXPECT_EQ(main_window_title(true), "Velmora v1.0.0 — 管理員");
  EXPECT_EQ(main_window_title(false), "Velmora v1.0.0 — 一般權限 — 掃描功能受限");
}

}  // namespace
}  // namespace velmora::shell
