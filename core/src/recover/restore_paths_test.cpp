/*
 * Checks the path rules with tables of inputs and expected names, and the collision policies with
 * real files. The collision tests map volume E: to a temporary folder and run choose_target and
 * create_target in sequence, as one write. They pass in their own existence checks to stage what a
 * real disk rarely shows: a name taken between check and creation, or a search that runs out of
 * numbers.
 */
#include "recover/restore_paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "platform/machine.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(SanitizePathComponent, CleansNamesWindowsWouldRefuseOrMisread) {
  // The input is a std::string rather than a literal pointer, so that the row with a NUL can give
  // its length, 10 bytes, and keep that NUL.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"report:final?.docx", "report_final_.docx"},
      {"notes. . .", "notes"},
      {"a\"b*c/d<e>f|g\\h", "a_b_c_d_e_f_g_h"},
      {std::string("tab\there\x01\0", 10), "tab_here__"},
      {"con", "_con"},
      {"Con.txt", "_Con.txt"},
      {"COM1.tar.gz", "_COM1.tar.gz"},
      {"lpt9", "_lpt9"},
      {"nul. ", "_nul"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {"COM0", "COM0"},
      {"CONIN$", "CONIN$"},
      {"conout$.log", "conout$.log"},
      {"COM\u00B9.txt", "_COM\u00B9.txt"},
      {"nul .txt", "_nul .txt"},
      {"...", "unnamed"},
      {"", "unnamed"},
      {" ", "unnamed"},
      {".", "unnamed"},
      {"..", "unnamed"},
      {".profile", ".profile"},
      {"照片 2023.jpg", "照片 2023.jpg"},
      {"invoice\u202Efdp.exe", "invoice_fdp.exe"},
      {"a\u200Bb\u200Dc\uFEFFd\u2067e\u2069f\u200Eg", "a_b_c_d_e_f_g"},
      {std::string("bad\xff"
                   "byte"),
       "bad\xef\xbf\xbd"
       "byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_path_component(c.in), c.out) << c.in;

  std::string chinese;
  for (int i = 0; i < 250; ++i) chinese += "檔";
  const std::string cut = sanitize_path_component(chinese);
  // 250 characters go in and 200 stay; at three bytes each that is 600 bytes, which shows the
  // limit counts characters and never splits one.
  EXPECT_EQ(cut.size(), 600u);
  EXPECT_EQ(cut, chinese.substr(0, 600));
  // Cut after the trim: a blank that lands at the end of the 200 characters stays.
  EXPECT_EQ(sanitize_path_component(std::string(199, 'a') + " bc"), std::string(199, 'a') + " ");
}

// The near misses matter as much as the hits: U+00B4 shares its first UTF-8 byte with the
// superscript digits, ".con" has an empty stem, and "COM" has no digit.
TEST(ReservedDeviceName, IsTheNamesWindowsOpensAsDevices) {
  const struct {
    std::string_view name;
    bool device;
  } cases[] = {
      {"CON", true},      {"con.txt", true},   {"Nul ", true},         {"aux .tar.gz", true},
      {"PRN", true},      {"CONIN$", false},   {"conout$.log", false}, {"COM1", true},
      {"lpt9.doc", true}, {"COM\u00B9", true}, {"LPT\u00B2.x", true},  {"com\u00B3", true},
      {"COM0", false},    {"LPT0", false},     {"COM10", false},       {"COM\u00B4", false},
      {"CONSOLE", false}, {"CONIN", false},    {"CON_", false},        {"", false},
      {".con", false},    {"照片", false},     {"COM", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reserved_device_name(c.name), c.device) << c.name;
}

TEST(RestoreDestinationPath, KeepsOrDropsTheFolderChainAndNeverClimbsOut) {
  EXPECT_EQ(restore_destination_path("E:\\Restore", "Users\\Public\\Documents", "a.txt", true),
            "E:\\Restore\\Users\\Public\\Documents\\a.txt");
  EXPECT_EQ(restore_destination_path("E:\\Restore", "Users\\Public\\Documents", "a.txt", false),
            "E:\\Restore\\a.txt");
  // The destination's own trailing backslash is not doubled, while the empty piece between the two
  // backslashes of the directory becomes a folder.
  EXPECT_EQ(restore_destination_path("E:\\Restore\\", "a\\\\b", "x", true), "E:\\Restore\\a\\unnamed\\b\\x");
  // Each ".." turns into a folder of its own instead of removing one, so the result stays below
  // E:\R.
  EXPECT_EQ(restore_destination_path("E:\\R", "..\\..\\Windows", "evil:.dll", true),
            "E:\\R\\unnamed\\unnamed\\Windows\\evil_.dll");
  EXPECT_EQ(restore_destination_path("E:\\R", "", "root.txt", true), "E:\\R\\root.txt");
  EXPECT_EQ(restore_destination_path("E:\\R", "$Carved\\圖片", "f1.jpg", true),
            "E:\\R\\$Carved\\圖片\\f1.jpg");
}

TEST(RenameCandidate, CountsBeforeTheLastExtension) {
  EXPECT_EQ(rename_candidate("E:\\R\\photo.jpg", 2), "E:\\R\\photo (2).jpg");
  EXPECT_EQ(rename_candidate("E:\\R\\photo.jpg", 3), "E:\\R\\photo (3).jpg");
  EXPECT_EQ(rename_candidate("E:\\R\\archive.tar.gz", 2), "E:\\R\\archive.tar (2).gz");
  // The only dot leads the name, so the number goes at the end.
  EXPECT_EQ(rename_candidate("E:\\R\\.profile", 2), "E:\\R\\.profile (2)");
  EXPECT_EQ(rename_candidate("E:\\R\\README", 2), "E:\\R\\README (2)");
  // With nothing after the last backslash, the stem falls back to "file".
  EXPECT_EQ(rename_candidate("E:\\R\\", 2), "E:\\R\\file (2)");
  EXPECT_EQ(rename_candidate("plain.txt", 9999), "plain (9999).txt");
}

// A folder volume E: to collide in.
class Collisions : public ::testing::Test {
 protected:
  // The scope is created last because it is given the path of machine.json, which has to be
  // written by then.
  void SetUp() override {
    fs::create_directories(dir_ / "e" / "R");
    std::ofstream(dir_ / "machine.json") << R"({"disks": [], "volumes": [{"letter": "E", "folder": ")"
                                         << (dir_ / "e").string() << R"(", "drive_type": "fixed"}]})";
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }
  // Writes straight into the host folder behind E:, past the code under test, the way another
  // program would.
  void put(const std::string& rel, const std::string& text) { std::ofstream(dir_ / "e" / "R" / rel) << text; }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file exists.
  std::string read(const std::string& rel) {
    std::ifstream in(dir_ / "e" / "R" / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creates the chosen target and writes `text` into it; the name written, or what happened instead.
  std::string write(CollisionPolicy policy, const ExistsFn& exists, const std::string& text = "new") {
    const TargetChoice choice = choose_target("E:\\R\\photo.jpg", policy, exists);
    // The "(checked)" ending tells a result of choose_target from the same result of
    // create_target, so a test can say which stage decided.
    if (choice.kind == TargetChoice::Kind::Skip) return "skip (checked)";
    if (choice.kind == TargetChoice::Kind::NoFreeName) return "no free name (checked)";
    OpenedTarget t = create_target(choice, policy, exists, system_create());
    if (t.kind == OpenedTarget::Kind::Skip) return "skip";
    if (t.kind == OpenedTarget::Kind::NoFreeName) return "no free name";
    if (t.kind == OpenedTarget::Kind::Failed) return "failed " + std::to_string(t.code);
    EXPECT_TRUE(platform::write_file(t.file, text));
    EXPECT_TRUE(t.file.close());
    return t.path;
  }
  // Declared before scope_ so that it is destroyed after it: the folder outlives the machine
  // description that points into it.
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> scope_;
};

TEST_F(Collisions, RenameCountsUpSkipLeavesAloneOverwriteTruncates) {
  EXPECT_EQ(write(CollisionPolicy::Rename, system_exists(), "first"), "E:\\R\\photo.jpg");
  EXPECT_EQ(write(CollisionPolicy::Rename, system_exists(), "second"), "E:\\R\\photo (2).jpg");
  EXPECT_EQ(write(CollisionPolicy::Rename, system_exists(), "third"), "E:\\R\\photo (3).jpg");
  EXPECT_EQ(write(CollisionPolicy::Skip, system_exists()), "skip (checked)");
  EXPECT_EQ(read("photo.jpg"), "first");
  EXPECT_EQ(write(CollisionPolicy::Overwrite, system_exists(), "over"), "E:\\R\\photo.jpg");
  EXPECT_EQ(read("photo.jpg"), "over");
  EXPECT_EQ(read("photo (2).jpg"), "second");
  // A folder of that name is taken like a file.
  fs::create_directory(dir_ / "e" / "R" / "photo (4).jpg");
  // The plain name and numbers 2 and 3 are files from the steps above and 4 is the folder, so 5 is
  // the first free number.
  EXPECT_EQ(write(CollisionPolicy::Rename, system_exists()), "E:\\R\\photo (5).jpg");
}

TEST_F(Collisions, AFileAppearingAfterTheCheckIsNeverOverwrittenUnlessAsked) {
  // The check saw every name free; by the time of the creation the names are taken.
  const ExistsFn stale = [](std::string_view) { return false; };
  put("photo.jpg", "theirs");
  put("photo (2).jpg", "theirs too");
  // No "(checked)" here: the check let the name through and the exclusive creation found it taken.
  EXPECT_EQ(write(CollisionPolicy::Skip, stale), "skip");
  EXPECT_EQ(read("photo.jpg"), "theirs");
  // The rename search goes on past every name that turns out to be taken.
  EXPECT_EQ(write(CollisionPolicy::Rename, stale, "mine"), "E:\\R\\photo (3).jpg");
  EXPECT_EQ(read("photo.jpg"), "theirs");
  EXPECT_EQ(read("photo (2).jpg"), "theirs too");
  // photo.jpg fails at the creation, then number 2 passes the stale check and fails too, and
  // number 3 opens.
  EXPECT_EQ(read("photo (3).jpg"), "mine");
  // Overwrite does not create exclusively, so the existing file is truncated instead of reported
  // as taken.
  EXPECT_EQ(write(CollisionPolicy::Overwrite, stale, "forced"), "E:\\R\\photo.jpg");
  EXPECT_EQ(read("photo.jpg"), "forced");
}

TEST_F(Collisions, ExhaustedRenameSearchGivesNoName) {
  // Every candidate reported taken: the check gives up after "photo (9999).jpg" without trying 10000.
  std::set<std::string> asked;
  // The set stores its own copies of the paths, since the view passed in is not guaranteed to live
  // past the call.
  const ExistsFn all_taken = [&](std::string_view p) {
    asked.emplace(p);
    return true;
  };
  EXPECT_EQ(write(CollisionPolicy::Rename, all_taken), "no free name (checked)");
  // One question for the path itself and one for each number from 2 to 9999, which is 9998. A set
  // drops repeats, so the count also shows that all these names differ.
  EXPECT_EQ(asked.size(), 1u + 9998u);
  EXPECT_TRUE(asked.count("E:\\R\\photo (9999).jpg"));
  EXPECT_FALSE(asked.count("E:\\R\\photo (10000).jpg"));

  // Free at the check, taken at every creation, and then every candidate taken too.
  put("photo.jpg", "theirs");
  int calls = 0;
  // The first call, from choose_target, answers free, and all later ones answer taken. The
  // creation then fails on the real photo.jpg, and create_target runs through every number without
  // another attempt to create.
  const ExistsFn flips = [&](std::string_view) { return calls++ > 0; };
  EXPECT_EQ(write(CollisionPolicy::Rename, flips), "no free name");
  EXPECT_EQ(read("photo.jpg"), "theirs");
}

}  // namespace
}  // namespace velmora
