// Names and labels that would read as something else, on an ntfs-3g volume made for it
// (tests/fixtures/make_hostile_names_ntfs.py): after a quick scan through the window, the file list's rows,
// the folder list, the details pane and the source list show a visible mark for each bidirectional
// control, zero-width character, byte-order mark and control character.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "demo_fixture.h"
#include "file_list_model.h"
#include "list_models.h"

namespace velmora::desktop::test {
namespace {

namespace fs = std::filesystem;

// The volume and its manifest, made once per build folder; none where it cannot be made (root and FUSE).
std::optional<std::pair<fs::path, json>> names_volume() {
  if (geteuid() != 0 || !fs::exists("/dev/fuse")) return std::nullopt;
  const fs::path out = velmora::test::fixture_dir() / "hostile-names-ntfs";
  const std::string command =
      "python3 " +
      velmora::test::shell_quote(
          (velmora::test::source_dir() / "tests/fixtures/make_hostile_names_ntfs.py").string()) +
      " " + velmora::test::shell_quote(out.string());
  if (velmora::test::run_shell(command) != 0) return std::nullopt;
  return std::pair{out / "names.img", json::parse(velmora::test::file_contents(out / "manifest.json"))};
}

bool hidden_character_in(const std::string& text) {
  for (const char* c : {"\u202E", "\u202A", "\u202B", "\u202C", "\u202D", "\u2066", "\u2067", "\u2069",
                        "\u200B", "\u200D", "\u200E", "\u200F", "\uFEFF", "\x1B", "\x07"})
    if (text.find(c) != std::string::npos) return true;
  return false;
}

TEST_F(DemoDesktop, NamesThatWouldReadAsOthersShowAMarkInTheListTheFoldersAndTheDetails) {
  const auto volume = names_volume();
  if (!volume) GTEST_SKIP() << "the names volume needs root, FUSE, mkntfs and ntfs-3g";
  const json& manifest = volume->second;
  machine_["disks"][0]["image"] = volume->first.string();
  machine_["disks"][0].erase("smart");
  machine_["disks"][0]["model"] = "Names\u202EDisk";
  json& c = machine_["volumes"][0];
  c = json{{"letter", "C"}, {"disk", 0}, {"offset", 0}};
  use_machine();
  auto h = start();

  std::vector<std::string> titles = h->column("source_rows", "title");
  EXPECT_NE(std::find(titles.begin(), titles.end(), manifest["label_shown"].get<std::string>() + " (C:)"),
            titles.end());
  for (const std::string& t : titles) EXPECT_FALSE(hidden_character_in(t)) << t;
  for (const std::string& t : h->column("source_rows", "subtitle")) EXPECT_FALSE(hidden_character_in(t)) << t;
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("names-sources.png").string()));

  scan(*h, "volume:C:", 0);
  const auto rows = h->rows("file_rows");
  // The volume's own metadata files ($MFT and the others) are listed beside them.
  ASSERT_GE(rows.size(), manifest["files"].size());
  for (const json& f : manifest["files"]) {
    const std::string shown = f["shown"], folder = f["directory_shown"];
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const QVariantMap& r) {
      return utf8(r.value("name").toString()) == shown;
    });
    ASSERT_NE(row, rows.end()) << f["name"];
    EXPECT_EQ(utf8(row->value("directory").toString()), folder) << f["name"];
    const int id = row->value("id").toInt();
    // The index keeps the name as it is on the disk; only what is shown changes.
    EXPECT_EQ(h->desktop().file_model().file_entry(static_cast<uint64_t>(id))->name,
              f["name"].get<std::string>());
    h->raise("show_file_details", id);
    EXPECT_EQ(h->text("detail_name"), shown);
    EXPECT_EQ(h->text("detail_path"), folder.empty() ? shown : folder + "\\" + shown);
  }
  for (const QVariantMap& r : rows) EXPECT_FALSE(hidden_character_in(utf8(r.value("name").toString())));
  const auto labels = h->column("folder_rows", "label");
  EXPECT_NE(std::find(labels.begin(), labels.end(), "報表\uFFFDslx"), labels.end());
  h->window()->grabWindow().save(QString::fromStdString(screenshot_path("names-results.png").string()));
}

}  // namespace
}  // namespace velmora::desktop::test
