// Whole sessions through the dispatcher, as the page drives them, on the demo machine, on the NTFS fixture
// made with mkntfs and ntfs-3g, and on a disk with unreadable sectors for imaging.
#include "session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "mft/ntfs_test_util.h"
#include "test_support.h"

namespace velmora::app {
namespace {

using namespace test;
namespace fs = std::filesystem;

using Keys = std::vector<std::string>;
// The key lists are compared as whole vectors, so a key out of its place fails a test just as a
// missing one does. Found files keep underscore names such as reused_percent, while the command
// layer's own answers use camelCase.
const Keys kFileEntryKeys = {"id",         "name",       "path",           "directory",   "ext",
                             "category",   "size",       "modified",       "created",     "deleted",
                             "origin",     "confidence", "reused_percent", "data_offset", "lba",
                             "mft_record", "compressed", "encrypted",      "fragmented"};
const Keys kScanStatusKeys = {"phase",        "percent",    "bytesDone",      "bytesTotal",  "filesFound",
                              "deletedFound", "current",    "speedMbps",      "etaSeconds",  "elapsedSeconds",
                              "stopping",     "badSectors", "damagedRecords", "damageNotes", "error"};
// Shared by three answers: check_destination itself, the "verdict" inside the answer of
// recover_files, and the answer of start_imaging. A key added to the destination check has to be
// added here once.
const Keys kDestinationKeys = {"allowed",           "reason",           "warnings",  "destinationRoot",
                               "destinationSerial", "destinationDisks", "freeBytes", "requiredBytes"};
const Keys kRestoreStatusKeys = {"running",      "done",      "total",      "bytesWritten",   "bytesTotal",
                                 "percent",      "current",   "okCount",    "partialCount",   "failedCount",
                                 "skippedCount", "speedMbps", "etaSeconds", "elapsedSeconds", "stopping",
                                 "finished",     "error"};
const Keys kRestoreResultKeys = {"id",     "name",       "writtenPath", "bytes",
                                 "status", "zeroFilled", "overwritten", "message"};

// Hashes the whole image, so that a hash taken before a session and one taken after it show
// whether a single byte of the scanned disk changed.
std::string disk_sha(const fs::path& image) { return sha256_of(velmora::test::file_contents(image)); }

// Wraps a scan target and mode under the name "options", the argument start_scan reads. With
// kDriveC and "quick" it gives
// {"options":{"target":{"kind":"volume","letter":"c:\"},"mode":"quick"}}.
json options(const json& target, const char* mode) {
  return {{"options", {{"target", target}, {"mode", mode}}}};
}
// Lower case and with a trailing backslash on purpose: the refusals expected further down must
// still name the source as "C:".
const json kDriveC = {{"kind", "volume"}, {"letter", "c:\\"}};

// Returns at the first of the three end phases, not just at success, so a scan that fails is
// handed back at once and the caller's own check of the phase reports it.
ojson finish_scan(Session& s) {
  return s.poll("scan_progress", [](const ojson& v) {
    return v["phase"] == "completed" || v["phase"] == "cancelled" || v["phase"] == "failed";
  });
}

// Waits for "finished" and not for "running" to be false, because recover_progress also answers
// running false when no restore is held. recover_files stores its job before it answers, so a poll
// made after a successful start reads that job and not the one before it.
ojson finish_restore(Session& s) {
  return s.poll("recover_progress", [](const ojson& v) { return v["finished"] == true; });
}

// Gives a test the demo machine: the scanned disk image behind C: and a temporary folder for E:.
// SetUp records the hash of the image and what its files should contain before any session exists,
// the tests compare restored files with that list, and TearDown hashes the image again, so a test
// that writes to the source disk fails even when its own checks pass.
class DemoSession : public ::testing::Test {
 protected:
  void SetUp() override {
    scope_ = std::make_unique<velmora::test::MachineScope>(
        write_machine(dir_.path(), demo_machine_description(dir_ / "e")));
    before_ = disk_sha(velmora::test::demo_machine() / "disk0.img");
    const json contents =
        json::parse(velmora::test::file_contents(velmora::test::demo_machine() / "contents.json"));
    // The first three characters of a listed path are the drive, and the scan's entries carry
    // paths without it, so they are cut here: C:\照片\a.jpg is stored as 照片\a.jpg and can be looked
    // up by an entry's "path".
    for (const auto& f : contents["files"]) originals_[f["path"].get<std::string>().substr(3)] = f;
  }
  // Nothing the session did reached the scanned disk.
  void TearDown() override { EXPECT_EQ(disk_sha(velmora::test::demo_machine() / "disk0.img"), before_); }

  // Declared before scope_, so it is destroyed after it: the folder outlives the machine that was
  // described in it.
  velmora::test::TempDir dir_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
  std::string before_;
  std::map<std::string, json> originals_;  // by path without the drive
};

// Asks for the machine's own facts, with no scan started. The expected values come from the demo
// machine's description, so a change there has to be followed here.
TEST_F(DemoSession, SystemVolumesDisksAndDetail) {
  Session s;
  const ojson status = s.call("system_status").value();
  EXPECT_EQ(keys(status), (Keys{"elevated", "osVersion", "appVersion", "diskCount", "volumeCount",
                                "canAccessDisks", "hint"}));
  EXPECT_EQ(status["elevated"], true);
  EXPECT_EQ(status["osVersion"], "Windows 10.0 (build 19045)");
  EXPECT_EQ(status["appVersion"], "1.0.0");
  EXPECT_EQ(status["diskCount"], 1);
  EXPECT_EQ(status["volumeCount"], 2);
  EXPECT_EQ(status["canAccessDisks"], true);
  EXPECT_EQ(status["hint"], "已取得管理員權限，所有功能可用");

  const ojson volumes = s.call("list_volumes").value();
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(keys(volumes[0]),
            (Keys{"root", "letter", "label", "filesystem", "serial", "drive_type", "total_bytes",
                  "free_bytes", "physical_disks", "starting_offset", "is_raw"}));
  EXPECT_EQ(volumes[0]["root"], "C:\\");
  EXPECT_EQ(volumes[0]["letter"], "C:");
  EXPECT_EQ(volumes[0]["label"], "DEMO");
  EXPECT_EQ(volumes[0]["filesystem"], "NTFS");
  EXPECT_EQ(volumes[0]["physical_disks"], ojson::array({0}));
  // The byte where C: begins on disk 0: 1048576 / 512 = sector 2048. The damaged disk test adds
  // the same offset by hand to reach the volume's first sector in the image.
  EXPECT_EQ(volumes[0]["starting_offset"], 1048576);
  EXPECT_EQ(volumes[1]["letter"], "E:");
  // E: lies on no physical disk of this machine, so it shares none with the scanned C: and can
  // serve as the destination in the restore tests.
  EXPECT_EQ(volumes[1]["physical_disks"], ojson::array());

  const Keys disk_keys = {"index",         "device_path",      "model",
                          "serial",        "firmware",         "bus_type",
                          "size_bytes",    "bytes_per_sector", "bytes_per_physical_sector",
                          "total_sectors", "removable",        "is_ssd",
                          "smart"};
  // Without the health query the "smart" key stays in its place and holds null, which is why one
  // key list serves this answer, the one with health data and the disk inside disk_detail.
  const ojson plain = s.call("list_disks", {{"withSmart", false}}).value();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(keys(plain[0]), disk_keys);
  EXPECT_EQ(plain[0]["model"], "Velmora Demo Disk");
  EXPECT_EQ(plain[0]["bytes_per_physical_sector"], 4096);
  EXPECT_TRUE(plain[0]["smart"].is_null());

  const ojson health = s.call("list_disks", {{"withSmart", true}}).value();
  ASSERT_EQ(health.size(), 1u);
  const ojson& smart = health[0]["smart"];
  ASSERT_TRUE(smart.is_object()) << health.dump();
  EXPECT_EQ(keys(smart), (Keys{"health", "score", "temperature_c", "power_on_hours", "power_cycles",
                               "reallocated_sectors", "pending_sectors", "total_bytes_written",
                               "life_remaining", "is_ssd", "summary", "attributes", "source"}));
  EXPECT_EQ(smart["source"], "ata");
  ASSERT_FALSE(smart["attributes"].empty());
  EXPECT_EQ(keys(smart["attributes"][0]),
            (Keys{"id", "name", "value", "worst", "threshold", "raw", "failing", "critical"}));

  const ojson detail = s.call("disk_detail", {{"index", 0}}).value();
  EXPECT_EQ(keys(detail), (Keys{"disk", "partitionStyle", "partitionCount"}));
  EXPECT_EQ(keys(detail["disk"]), disk_keys);
  EXPECT_EQ(detail["partitionStyle"], "MBR");
  EXPECT_EQ(detail["partitionCount"], 1);
  // disk_detail takes no withSmart argument and still answers the health data.
  EXPECT_TRUE(detail["disk"]["smart"].is_object());
  EXPECT_EQ(s.call("disk_detail", {{"index", 5}}).text, R"({"code":0,"message":"找不到 PhysicalDrive5"})");
}

// The system is named by what its version calls answer, and only "Windows" when neither answers.
TEST(SystemStatus, TheVersionIsWhatTheSystemSaysOrJustWindows) {
  // Runs two machines in turn. The three numbers 6, 3 and 9600 must come out as "6.3 (build
  // 9600)"; the word "unknown" in their place must leave the bare name, with no empty brackets or
  // zeros after it.
  for (const auto& [version, text] : std::vector<std::pair<json, std::string>>{
           {json::array({6, 3, 9600}), "Windows 6.3 (build 9600)"}, {"unknown", "Windows"}}) {
    velmora::test::TempDir dir;
    velmora::test::MachineScope scope(write_machine(dir.path(), {{"system", {{"os_version", version}}}}));
    Session s;
    EXPECT_EQ(s.call("system_status").value()["osVersion"], text);
  }
}

TEST_F(DemoSession, QuickDeepAndBothScansBrowsedPreviewedAndRestored) {
  // One session serves the three modes, so the second and third scans replace a finished one in
  // the slot. start_scan refuses while the held scan is running, which makes the wait in
  // finish_scan necessary before the next round.
  Session s;
  for (const char* mode : {"quick", "deep", "both"}) {
    SCOPED_TRACE(mode);
    Response started = s.call("start_scan", options(kDriveC, mode));
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, "null");
    const ojson end = finish_scan(s);
    EXPECT_EQ(keys(end), kScanStatusKeys);
    ASSERT_EQ(end["phase"], "completed") << end.dump();
    EXPECT_EQ(end["percent"], 100.0);
    EXPECT_TRUE(end["error"].is_null());
    // The yardstick for the rest of the round: the view's count, the sum of the category counters,
    // the number of files restored and the number of results must all equal it.
    const uint64_t found = end["filesFound"].get<uint64_t>();
    ASSERT_GT(found, 0u);
    // Polls after the end keep answering the final snapshot.
    EXPECT_EQ(s.call("scan_progress").value()["phase"], "completed");

    // The view: no filter, no sort: every record in id order.
    EXPECT_EQ(s.call("set_view", {{"query", json::object()}}).text, std::to_string(found));
    const ojson window = s.call("view_window", {{"start", 0}, {"count", 400}}).value();
    ASSERT_EQ(window.size(), std::min<uint64_t>(found, 400));
    for (size_t i = 0; i < window.size(); ++i) {
      EXPECT_EQ(keys(window[i]), kFileEntryKeys);
      EXPECT_EQ(window[i]["id"], i);
    }
    const ojson all = s.call("view_all_ids").value();
    EXPECT_EQ(keys(all), (Keys{"ids", "sizes", "totalBytes", "count"}));
    ASSERT_EQ(all["count"], found);
    // Adds up the rows of the first window, yet is compared below with the total of the whole view
    // and with the restore's total. That holds while the demo disk yields at most 400 records; a
    // larger one would need further windows added here.
    uint64_t total = 0;
    for (size_t i = 0; i < window.size(); ++i) {
      EXPECT_EQ(all["ids"][i], i);
      EXPECT_EQ(all["sizes"][i], window[i]["size"]);
      total += window[i]["size"].get<uint64_t>();
    }
    EXPECT_EQ(all["totalBytes"], total);
    // Windows at the end of the view are cut to it; a count of the largest u64 runs to the end.
    EXPECT_EQ(s.call("view_window", {{"start", found - 2}, {"count", 400}}).value().size(), 2u);
    // view_window cuts the start to the view's size before it works out the end, so a start at the
    // end or 250 past it gives an empty list and not an error.
    EXPECT_EQ(s.call("view_window", {{"start", found}, {"count", 400}}).text, "[]");
    EXPECT_EQ(s.call("view_window", {{"start", found + 250}, {"count", 400}}).text, "[]");
    EXPECT_EQ(s.call("view_window", {{"start", 0}, {"count", 0}}).text, "[]");
    // view_window limits the count to what fits above the start. Here that is UINT64_MAX - 1, so
    // start plus count stops at UINT64_MAX and is then cut to the view's size. Without that limit
    // 1 + UINT64_MAX would wrap to 0 and the window would come back empty.
    const ojson tail = s.call("view_window", {{"start", 1}, {"count", UINT64_MAX}}).value();
    ASSERT_EQ(tail.size(), found - 1);
    EXPECT_EQ(tail[0]["id"], 1);

    // Category counters over the whole index, largest first.
    const ojson stats = s.call("category_stats").value();
    // Starting from the largest value lets the first category pass; after that a count above the
    // one before it fails, which proves the order. The sum must equal the number of found files,
    // so a record counted in two categories or in none shows up.
    uint64_t counted = 0, last = UINT64_MAX;
    for (const auto& st : stats) {
      EXPECT_EQ(keys(st), (Keys{"category", "label", "count", "totalSize", "deletedCount"}));
      EXPECT_LE(st["count"].get<uint64_t>(), last);
      last = st["count"].get<uint64_t>();
      counted += last;
      if (st["category"] == "image") EXPECT_EQ(st["label"], "圖片");
    }
    EXPECT_EQ(counted, found);

    // The folder tree's top level.
    const ojson top = s.call("tree_children", {{"path", ""}}).value();
    ASSERT_FALSE(top.empty());
    std::set<std::string> names;
    for (const auto& n : top) {
      EXPECT_EQ(keys(n), (Keys{"path", "name", "fileCount", "totalCount", "totalSize", "hasChildren"}));
      names.insert(n["name"].get<std::string>());
    }
    // Quick and both read the file table and so know the real folder names; a deep scan alone has
    // no names to go by and puts its finds under $Carved. 照片\家人 is a folder with no folder beneath
    // it, hence the empty list.
    if (std::string(mode) != "deep") {
      EXPECT_TRUE(names.count("照片") && names.count("文件")) << top.dump();
      EXPECT_EQ(s.call("tree_children", {{"path", "照片\\家人"}}).text, "[]");
    } else {
      EXPECT_TRUE(names.count("$Carved")) << top.dump();
    }

    // The hex inspector on a picture found by the scan.
    const ojson jpgs = s.call("query_files", {{"query", {{"keyword", ".jpg"}, {"sortBy", "size"}}}}).value();
    // query_files answers its page straight from the index and leaves the stored view alone, so
    // the view set above still covers every record for the windows read later in the round.
    EXPECT_EQ(keys(jpgs), (Keys{"total", "items"}));
    ASSERT_FALSE(jpgs["items"].empty());
    const ojson preview = s.call("preview_hex", {{"id", jpgs["items"][0]["id"]}}).value();
    EXPECT_EQ(keys(preview),
              (Keys{"fileName", "filePath", "fileSize", "dataOffset", "lba", "sectorSize", "bytesRead",
                    "rows", "signatureValid", "detectedType", "repairability", "verdict"}));
    EXPECT_EQ(preview["signatureValid"], true) << preview.dump();
    EXPECT_EQ(preview["detectedType"], "jpg");
    // FF D8 FF is how a JPEG file begins. rfind with position 0 can match nowhere but at the
    // start, so comparing its result with 0 tests for a prefix; the other message checks use the
    // same form.
    EXPECT_EQ(preview["rows"][0]["hex"].get<std::string>().rfind("FF D8 FF", 0), 0u);
    EXPECT_EQ(keys(preview["rows"][0]), (Keys{"offset", "hex", "ascii"}));
    // Ids run from 0 to found - 1, so found itself is the first id that names no record.
    EXPECT_EQ(s.call("preview_hex", {{"id", found}}).text,
              R"({"code":0,"message":"找不到記錄 #)" + std::to_string(found) + "\"}");

    // Restore every record to E:, after the destination check.
    const std::string dest = std::string("E:\\Restore-") + mode;
    const ojson check =
        s.call("check_destination", {{"destination", dest}, {"requiredBytes", total}}).value();
    EXPECT_EQ(keys(check), kDestinationKeys);
    EXPECT_EQ(check["allowed"], true) << check.dump();
    // An unsuitable but well-formed destination is an ordinary answer of check_destination, with
    // allowed false and a reason, and not an error. recover_files turns the same judgement into an
    // error.
    const ojson shared =
        s.call("check_destination", {{"destination", "C:\\Restore"}, {"requiredBytes", 1}}).value();
    EXPECT_EQ(shared["allowed"], false) << shared.dump();
    // The source is named as the volume list names it, whatever case and backslash the request used.
    EXPECT_EQ(shared["reason"].get<std::string>().rfind("目的地 C: 與掃描來源 C: 是同一個磁碟區", 0), 0u)
        << shared.dump();
    Response recover = s.call("recover_files", {{"options", {{"ids", all["ids"]}, {"destination", dest}}}});
    ASSERT_TRUE(recover.ok) << recover.text;
    const ojson start = recover.value();
    EXPECT_EQ(keys(start), (Keys{"fileCount", "totalBytes", "verdict"}));
    EXPECT_EQ(start["fileCount"], found);
    EXPECT_EQ(start["totalBytes"], total);
    EXPECT_EQ(keys(start["verdict"]), kDestinationKeys);
    const ojson progress = finish_restore(s);
    EXPECT_EQ(keys(progress), kRestoreStatusKeys);
    EXPECT_EQ(progress["running"], false);
    // "done" counts the files that failed as well as those restored, so it reaches the full number
    // even though some system records are expected to fail below.
    EXPECT_EQ(progress["done"], found);
    EXPECT_EQ(progress["partialCount"], 0) << progress.dump();

    const ojson results = s.call("recover_results").value();
    ASSERT_EQ(results.size(), found);
    // A restore result carries the id and the written path but not the origin or the original
    // path, so the entries are gathered by id, 400 at a time, to be matched with the results.
    std::map<uint64_t, ojson> entry_of;
    for (size_t k = 0; k < found; k += 400)
      for (const auto& e : s.call("view_window", {{"start", k}, {"count", 400}}).value())
        entry_of[e["id"]] = e;
    std::vector<std::string> carved;
    size_t compared = 0;
    for (const auto& r : results) {
      EXPECT_EQ(keys(r), kRestoreResultKeys);
      // at() throws when a result names an id that was not in the view, so a result for a file
      // nobody selected cannot slip through.
      const ojson& e = entry_of.at(r["id"]);
      // Records the volume has reused (system records, orphans) fail with their reason; files never do.
      if (r["status"] != "ok") {
        EXPECT_EQ(r["status"], "failed") << r.dump();
        EXPECT_FALSE(r["message"].get<std::string>().empty());
        EXPECT_FALSE(originals_.count(e["path"].get<std::string>())) << r.dump();
        EXPECT_NE(e["origin"], "carved") << r.dump();
        continue;
      }
      const std::string bytes = windows_file(r["writtenPath"]);
      EXPECT_EQ(bytes.size(), r["bytes"].get<uint64_t>());
      // Carved files have no original name to look up. Their bytes are kept and matched by content
      // after the loop.
      if (e["origin"] == "carved") {
        carved.push_back(bytes);
        continue;
      }
      auto it = originals_.find(e["path"].get<std::string>());
      if (it == originals_.end()) continue;
      EXPECT_EQ(sha256_of(bytes), it->second["sha256"]) << e["path"];
      ++compared;
    }
    // At least, not exactly: two records can carry the same path, and then both are compared. A
    // deep scan is left out because it recovers no names.
    if (std::string(mode) != "deep")
      EXPECT_GE(compared, originals_.size()) << "every original restored by name";
    if (std::string(mode) != "quick") {
      // A carved file's length is the carver's estimate: each picture, document and archive that lies in
      // sectors of its own comes back as the beginning of a carved file.
      size_t begun = 0;
      for (const auto& [path, f] : originals_) {
        const std::string ext = path.substr(path.rfind('.') + 1);
        // Plain text has no signature a carver could find. A file under 1,024 bytes can sit inside
        // its own table record, where it does not begin on a sector of its own.
        if (ext == "txt" || ext == "csv" || f["size"].get<uint64_t>() < 1024) continue;
        const std::string want = f["sha256"];
        const size_t size = f["size"].get<size_t>();
        bool found_one = false;
        // A carved file may run past the original's end, so just its first bytes, as many as the
        // original has, are hashed. For an original of 5,000 bytes and a carved file of 8,192, the
        // first 5,000 are compared; a shorter carved file is passed over.
        for (const auto& c : carved)
          if (c.size() >= size && sha256_of(std::string_view(c).substr(0, size)) == want) found_one = true;
        EXPECT_TRUE(found_one) << path;
        begun += found_one;
      }
      // A floor on the matches: if the filter above skipped too many originals, the loop would
      // pass without having proved anything.
      EXPECT_GE(begun, 6u);
    }
  }
}

// From inside E:, where a relative or empty destination would land beneath the working folder, both
// commands take only a full path on a drive and say why anything else is refused; a path that climbs is
// written, and reported, where it really leads.
TEST_F(DemoSession, ADestinationIsAFullPathOnADriveAndIsReportedAsWritten) {
  Session s;
  ASSERT_TRUE(s.call("start_scan", options(kDriveC, "quick")).ok);
  ASSERT_EQ(finish_scan(s)["phase"], "completed");
  const ojson texts = s.call("query_files", {{"query", {{"keyword", ".txt"}}}}).value();
  ASSERT_FALSE(texts["items"].empty());
  const json ids = {texts["items"][0]["id"]};
  // This folder becomes the working folder and must still be empty at the end; a file in it would
  // mean that a destination had been taken as relative.
  fs::create_directories(dir_ / "e" / "work");
  const fs::path before = fs::current_path();
  fs::current_path(dir_ / "e" / "work");

  const std::string refused = "目的地不安全，操作已阻擋: ";
  const std::string not_full =
      "目的地必須是含磁碟機代號的完整路徑，例如 E:\\Recovered；相對路徑無法確定會寫到哪裡: ";
  const std::string device = "目的地是裝置路徑，不是資料夾: ";
  // Pairs a destination with the text that must follow the common prefix. E:work has a letter but
  // no backslash, so it depends on the drive's current folder; \Rooted has no drive at all; NUL
  // names a device even beneath an ordinary folder.
  const std::vector<std::pair<std::string, std::string>> errors = {
      {"", "尚未指定目的地資料夾。請選擇另一顆實體硬碟上的資料夾，例如 E:\\Recovered"},
      {"relative\\dir", not_full + "relative\\dir"},
      {"\\Rooted", not_full + "\\Rooted"},
      {"E:work", not_full + "E:work"},
      {"\\\\.\\PhysicalDrive0", device + "\\\\.\\PhysicalDrive0"},
      {"\\\\.\\E:", device + "\\\\.\\E:"},
      {"E:\\Restore\\NUL", device + "E:\\Restore\\NUL"},
      {"\\\\server\\share", "目的地是網路路徑。救援資料應該先寫到本機磁碟 —— 網路中斷會造成檔案不完整"},
  };
  for (const auto& [destination, why] : errors) {
    SCOPED_TRACE(destination);
    const Response check = s.call("check_destination", {{"destination", destination}, {"requiredBytes", 1}});
    EXPECT_EQ(check.code(), 0);
    EXPECT_EQ(check.message(), refused + why);
    // The same text must come from both commands, so the page can show either one. A refused start
    // must also leave the restore slot free, since the restore at the end of this test goes
    // through the same session.
    const Response start =
        s.call("recover_files", {{"options", {{"ids", ids}, {"destination", destination}}}});
    EXPECT_EQ(start.code(), 0);
    EXPECT_EQ(start.message(), refused + why);
  }
  // The source volume behind "\\\\?\\" is refused as the source volume, with the letter written once.
  const ojson source =
      s.call("check_destination", {{"destination", "\\\\?\\c:\\x"}, {"requiredBytes", 1}}).value();
  EXPECT_EQ(source["allowed"], false);
  EXPECT_EQ(source["reason"].get<std::string>().rfind("目的地 C: 與掃描來源 C: 是同一個磁碟區（序號 ", 0), 0u)
      << source.dump();
  EXPECT_EQ(s.call("recover_files", {{"options", {{"ids", ids}, {"destination", "\\\\?\\C:\\x"}}}})
                .message()
                .rfind(refused + "目的地 C: 與掃描來源 C: 是同一個磁碟區", 0),
            0u);

  // Resolved step by step: work is entered and left again, the second .. stays at the root, the
  // single dot and the trailing backslash fall away, and the slashes turn into backslashes. What
  // remains is E:\Up\Here.
  const std::string climbing = "e:/work/../../Up/./Here\\";
  const ojson allowed =
      s.call("check_destination", {{"destination", climbing}, {"requiredBytes", 1}}).value();
  EXPECT_EQ(allowed["allowed"], true) << allowed.dump();
  EXPECT_EQ(allowed["destinationRoot"], "E:\\");
  ASSERT_TRUE(s.call("recover_files", {{"options", {{"ids", ids}, {"destination", climbing}}}}).ok);
  EXPECT_EQ(finish_restore(s)["okCount"], 1);
  const ojson results = s.call("recover_results").value();
  // The working folder belongs to the whole process, so it is put back before the size check
  // below, which can leave the test early.
  fs::current_path(before);
  ASSERT_EQ(results.size(), 1u);
  const std::string written = results[0]["writtenPath"];
  EXPECT_EQ(written.rfind("E:\\Up\\Here\\", 0), 0u) << written;
  EXPECT_EQ(written.find('/'), std::string::npos) << written;
  EXPECT_EQ(written.find(".."), std::string::npos) << written;
  EXPECT_EQ(windows_file(written).size(), results[0]["bytes"].get<uint64_t>());
  EXPECT_TRUE(fs::exists(dir_ / "e" / "Up" / "Here"));
  EXPECT_TRUE(fs::is_empty(dir_ / "e" / "work"));
}

// Scans a real NTFS volume and restores everything on it, then compares the result with the
// fixture's own list of files and hashes. Where the fixture cannot be made the test is skipped
// with the reason, not failed.
TEST(NtfsFixtureSession, EveryFileOfTheFixtureComesBackBitForBit) {
  std::string error;
  auto fx = ntfs_test::ntfs_fixture(error);
  if (!fx) GTEST_SKIP() << error;
  velmora::test::TempDir dir;
  fs::create_directories(dir / "e");
  const json m = {
      {"disks", {{{"image", fx->disk.string()}, {"model", "Fixture Disk"}}}},
      {"volumes",
       {{{"letter", "C"}, {"disk", 0}, {"offset", fx->partition_offset}, {"length", fx->partition_bytes}},
        {{"letter", "E"}, {"folder", (dir / "e").string()}, {"drive_type", "fixed"}}}}};
  velmora::test::MachineScope scope(write_machine(dir.path(), m));
  const std::string before = disk_sha(fx->disk);
  {
    // The session ends with this block, so the image is hashed again once nothing of the session
    // is left running.
    Session s;
    ASSERT_TRUE(s.call("start_scan", options({{"kind", "volume"}, {"letter", "C:"}}, "quick")).ok);
    ASSERT_EQ(finish_scan(s)["phase"], "completed");
    // Sorted by name, the view no longer lists ids in rising order, so a row's position says
    // nothing about its id and the entries below are kept by id.
    const uint64_t n = std::stoull(s.call("set_view", {{"query", {{"sortBy", "name"}}}}).text);
    ASSERT_GT(n, 0u);
    const ojson all = s.call("view_all_ids").value();
    ASSERT_EQ(all["count"], n);
    std::map<uint64_t, ojson> entry_of;
    for (uint64_t k = 0; k < n; k += 400)
      for (const auto& e : s.call("view_window", {{"start", k}, {"count", 400}}).value())
        entry_of[e["id"]] = e;
    // n distinct ids from windows that cover n rows: no window repeated a row or left one out.
    ASSERT_EQ(entry_of.size(), n);
    Response recover =
        s.call("recover_files", {{"options", {{"ids", all["ids"]}, {"destination", "E:\\All"}}}});
    ASSERT_TRUE(recover.ok) << recover.text;
    EXPECT_EQ(finish_restore(s)["partialCount"], 0);
    std::map<std::string, ojson> by_path;
    for (const auto& r : s.call("recover_results").value()) {
      const ojson& e = entry_of.at(r["id"]);
      // Several records can share one path. A file in use replaces whatever was stored, and a
      // deleted one is stored only while the path is still free, so a deleted namesake never hides
      // the live file, whichever comes first.
      if (!e["deleted"].get<bool>() || !by_path.count(e["path"])) by_path[e["path"]] = r;
    }
    size_t compared = 0;
    for (const auto& f : fx->files) {
      if (f.optional || !f.sha256) continue;
      auto it = by_path.find(f.path);
      // A deleted file may be gone for good and is then passed over, but one that was found must
      // come back whole. A file in use has to be there.
      if (it == by_path.end() && f.deleted) continue;
      ASSERT_NE(it, by_path.end()) << f.path;
      EXPECT_EQ(it->second["status"], "ok") << f.path;
      EXPECT_EQ(it->second["bytes"], f.size) << f.path;
      EXPECT_EQ(sha256_of(windows_file(it->second["writtenPath"])), *f.sha256) << f.path;
      ++compared;
    }
    EXPECT_GT(compared, 10u);
  }
  EXPECT_EQ(disk_sha(fx->disk), before);
}

// The demo disk with six table records overwritten (their signature kept) and table reads that always come
// back short over 16 sectors: the scan completes, and its progress says what it lost, with figures that
// agree.
TEST(DamagedDiskSession, ScanProgressNamesTheLostRecordsAndSectors) {
  velmora::test::TempDir dir;
  std::string disk = velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img");
  // Reads a byte of the volume's first sector. The step through uint8_t matters where char is
  // signed: a byte of 0x80 or more would otherwise widen to a huge number and spoil the shifts
  // below.
  const auto byte = [&](size_t at) {
    return static_cast<uint64_t>(static_cast<uint8_t>(disk.at(1048576 + at)));
  };
  uint64_t cluster = 0;
  // The NTFS boot sector holds the first cluster of the $MFT as eight bytes, lowest first, at
  // offset 48, and the sectors per cluster at offset 13. With cluster 4 and 8 sectors per cluster
  // the table would begin at 1048576 + 4 * 512 * 8 = 1064960.
  for (size_t i = 0; i < 8; ++i) cluster |= byte(48 + i) << (8 * i);
  const uint64_t table = 1048576 + cluster * 512 * byte(13);  // 1,024-byte records, 512-byte sectors
  // A fixed seed, so every run damages the records in the same way.
  std::mt19937 random(30);
  for (uint64_t r = 64; r < 70; ++r) {
    for (size_t i = 4; i < 1024; ++i) disk[table + r * 1024 + i] = static_cast<char>(random());
  }
  const fs::path img = dir / "disk0.img";
  std::ofstream(img, std::ios::binary).write(disk.data(), std::streamsize(disk.size()));
  json m = demo_machine_description(dir / "e");
  m["disks"][0]["image"] = img.string();
  // Record 72 begins 144 sectors into the table, at two sectors a record, so the 16 sectors cover
  // records 72 to 79. They lie clear of the overwritten records 64 to 69, which keeps the two
  // counts apart: 6 damaged records and 16 bad sectors.
  m["disks"][0]["faults"] = json::array({{{"lba", table / 512 + 72 * 2}, {"count", 16}, {"short", true}}});
  velmora::test::MachineScope scope(write_machine(dir.path(), m));
  Session s;
  ASSERT_TRUE(s.call("start_scan", options(kDriveC, "quick")).ok);
  const ojson end = finish_scan(s);
  ASSERT_EQ(end["phase"], "completed") << end.dump();
  EXPECT_EQ(end["damagedRecords"], 6);
  EXPECT_EQ(end["badSectors"], 16);
  // Sectors that could not be read still count as dealt with, so the progress reaches its end on a
  // damaged disk too.
  EXPECT_EQ(end["bytesDone"], end["bytesTotal"]);
  EXPECT_EQ(end["percent"], 100.0);
  // Which files lose their folder chain depends on where the demo's maker put each record; they are the
  // named files in use that the scan lists under $Orphaned\ (the unnamed system records aside).
  const ojson all = s.call("query_files", {{"query", {{"restorableOnly", false}}}}).value();
  uint64_t cut = 0;
  for (const ojson& f : all["items"]) {
    const std::string path = f["path"];
    if (path.rfind("$Orphaned\\", 0) == 0 && !f["deleted"].get<bool>() &&
        f["name"].get<std::string>().rfind("[", 0) != 0)
      ++cut;
  }
  const std::string cut_note =
      std::to_string(cut) + " 個檔案的資料夾路徑斷裂或繞成迴圈，已放在 $Orphaned\\ 之下";
  // With no file cut off from its folders the list must be empty, and the closing sentence below
  // must end without the extra clause.
  const ojson notes = cut > 0 ? ojson::array({cut_note}) : ojson::array();
  EXPECT_EQ(
      end["current"],
      "掃描完成，找到 " + std::to_string(end["filesFound"].get<uint64_t>()) +
          " 個檔案，但主檔案表 ($MFT) 有 16 個磁區無法讀取，記錄在這些磁區中的檔案可能遺漏；"
          "主檔案表 ($MFT) 有 6 筆記錄已損毀、無法解析，其中的檔案未列出，改用深層掃描可能找回這些檔案" +
          (cut > 0 ? "；" + cut_note : ""));
  // Files whose folder record was among the damaged ones lost their folder chain, and the page is told so.
  EXPECT_EQ(end["damageNotes"], notes);
}

// A deep scan over a disk with one unreadable sector inside a picture: the chunk around it is read again in
// pieces, the picture is carved whole in size, and restoring it says what was filled with zeros.
TEST(DamagedDiskSession, ADeepScanCarvesAroundABadSectorAndTheRestoreCountsItsZeros) {
  velmora::test::TempDir dir;
  json m = demo_machine_description(dir / "e");
  velmora::test::MachineScope scope(write_machine(dir.path(), m));
  Session s;
  ASSERT_TRUE(s.call("start_scan", options(kDriveC, "quick")).ok);
  ASSERT_EQ(finish_scan(s)["phase"], "completed");
  const uint64_t n = std::stoull(s.call("set_view", {{"query", json::object()}}).text);
  // Looks for a JPEG still in use whose place on the disk is known and which is longer than 2,048
  // bytes, so that its third sector lies wholly inside it.
  uint64_t offset = 0, size = 0;
  for (const auto& e : s.call("view_window", {{"start", 0}, {"count", n}}).value())
    if (e["ext"] == "jpg" && !e["deleted"].get<bool>() && !e["data_offset"].is_null() && e["size"] > 2048) {
      offset = e["data_offset"];
      size = e["size"];
      break;
    }
  ASSERT_GT(size, 0u);

  // The third sector of the picture, bytes 1024 to 1535 of it, is made unreadable. The first two
  // stay good, so the signature the carver looks for can still be read.
  m["disks"][0]["faults"] = json::array({{{"lba", offset / 512 + 2}, {"count", 1}, {"code", 23}}});
  // Written into the same folder as before, so the machine in use gains the fault while the
  // session goes on. The first scan needed the disk without it to learn where the picture lies.
  write_machine(dir.path(), m);
  ASSERT_TRUE(s.call("start_scan", options({{"kind", "physical"}, {"index", 0}}, "deep")).ok);
  const ojson end = finish_scan(s);
  ASSERT_EQ(end["phase"], "completed") << end.dump();
  EXPECT_EQ(end["badSectors"], 1);
  const uint64_t carved = std::stoull(s.call("set_view", {{"query", json::object()}}).text);
  std::optional<ojson> hit;
  // The whole disk is scanned this time, and the offset learnt from the scan of C: still matches:
  // data_offset counts from the start of the disk, not of the volume.
  for (const auto& e : s.call("view_window", {{"start", 0}, {"count", carved}}).value())
    if (e["data_offset"] == offset) hit = e;
  ASSERT_TRUE(hit);
  EXPECT_EQ((*hit)["size"], size);
  ASSERT_TRUE(
      s.call("recover_files", {{"options", {{"ids", {(*hit)["id"]}}, {"destination", "E:\\Deep"}}}}).ok);
  EXPECT_EQ(finish_restore(s)["partialCount"], 1);
  const ojson results = s.call("recover_results").value();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["status"], "partial");
  // One sector of 512 bytes, the one made unreadable. The file is restored at its full size but
  // reported as partial, so the loss is visible.
  EXPECT_EQ(results[0]["zeroFilled"], 512);
}

// A disk of random bytes with unreadable sectors, imaged into a folder volume.
TEST(ImagingSession, UnreadableSectorsAreZeroFilledAndListed) {
  velmora::test::TempDir dir;
  const fs::path img = dir / "disk0.raw";
  std::string disk(4 << 20, '\0');
  // Random content makes the zero filling visible: on a blank disk an image that skipped the bad
  // sectors could look the same as one that filled them. The seed keeps the disk the same from run
  // to run.
  std::mt19937_64 rng(7);
  for (auto& c : disk) c = static_cast<char>(rng());
  std::ofstream(img, std::ios::binary) << disk;
  fs::create_directories(dir / "e" / "img");
  const json faults =
      json::array({{{"lba", 100}, {"count", 3}, {"code", 23}}, {{"lba", 5000}, {"count", 1}, {"code", 27}}});
  const json m = {
      {"disks", {{{"image", img.string()}, {"model", "Flaky Disk"}, {"faults", faults}}}},
      {"volumes", {{{"letter", "E"}, {"folder", (dir / "e").string()}, {"drive_type", "fixed"}}}}};
  velmora::test::MachineScope scope(write_machine(dir.path(), m));
  Session s;
  // A chunk of 65,536 bytes is 128 sectors. Sectors 100 to 102 fall in the first chunk and 5000 in
  // the one from 4992 to 5119, so both faults have readable neighbours in their chunk that must
  // still be copied.
  Response started =
      s.call("start_imaging",
             {{"options", {{"diskIndex", 0}, {"output", "E:\\img\\disk0.img"}, {"chunkSize", 65536}}}});
  ASSERT_TRUE(started.ok) << started.text;
  EXPECT_EQ(keys(started.value()), kDestinationKeys);
  EXPECT_EQ(started.value()["allowed"], true);
  const ojson end = s.poll("image_progress", [](const ojson& v) { return v["finished"] == true; });
  EXPECT_EQ(keys(end), (Keys{"running", "finished", "bytesDone", "bytesTotal", "percent", "speedMbps",
                             "etaSeconds", "elapsedSeconds", "stopping", "badSectors", "badRegions",
                             "zeroFilledBytes", "current", "outputPath", "logPath", "error"}));
  EXPECT_EQ(end["running"], false);
  EXPECT_TRUE(end["error"].is_null()) << end.dump();
  // The zero-filled sectors are part of the bytes done, so the figure equals the size of the disk.
  // The faults add up to 3 + 1 = 4 sectors in 2 regions, 4 * 512 = 2,048 bytes.
  EXPECT_EQ(end["bytesDone"], disk.size());
  EXPECT_EQ(end["badSectors"], 4);
  EXPECT_EQ(end["badRegions"], 2);
  EXPECT_EQ(end["zeroFilledBytes"], 4 * 512);
  EXPECT_EQ(end["outputPath"], "E:\\img\\disk0.img");
  EXPECT_EQ(s.call("image_bad_regions").text,
            R"([{"startLba":100,"sectorCount":3},{"startLba":5000,"sectorCount":1}])");

  // What the image should hold: the disk itself with bytes 51200 to 52735 and 2560000 to 2560511
  // set to zero, and nothing else changed or moved.
  std::string expected = disk;
  std::fill_n(expected.begin() + 100 * 512, 3 * 512, '\0');
  std::fill_n(expected.begin() + 5000 * 512, 512, '\0');
  EXPECT_EQ(sha256_of(windows_file("E:\\img\\disk0.img")), sha256_of(expected));
  EXPECT_FALSE(windows_file(end["logPath"]).empty());
  // The source disk is read only.
  EXPECT_EQ(velmora::test::file_contents(img), disk);
}

// A length that runs past the disk's end is refused with the reason before any file is made, and the
// imaging slot stays empty.
TEST(ImagingSession, ALengthPastTheDisksEndIsRefused) {
  velmora::test::TempDir dir;
  const fs::path img = dir / "disk0.raw";
  std::ofstream(img, std::ios::binary) << std::string(16 << 20, '\x5a');
  fs::create_directories(dir / "e" / "img");
  const json m = {
      {"disks", {{{"image", img.string()}, {"model", "Small Disk"}}}},
      {"volumes", {{{"letter", "E"}, {"folder", (dir / "e").string()}, {"drive_type", "fixed"}}}}};
  velmora::test::MachineScope scope(write_machine(dir.path(), m));
  Session s;
  const Response refused =
      s.call("start_imaging",
             {{"options", {{"diskIndex", 0}, {"output", "E:\\img\\disk0.img"}, {"length", 32 << 20}}}});
  // The disk has 16 << 20 = 16777216 bytes and 32 << 20 = 33554432 are asked for. From offset 0
  // the bytes left and the bytes too many come to the same figure, which is why it appears more
  // than once.
  EXPECT_EQ(refused.text,
            R"({"code":0,"message":"映像範圍超出磁碟結尾：PhysicalDrive0 共 16777216 bytes，從位移 0 起只剩 )"
            R"(16777216 bytes，要求的長度 33554432 bytes 超出 16777216 bytes，磁碟結尾之後沒有資料可複製。)"
            R"(請把長度改為 16777216 bytes 以內，或設為 0 複製到磁碟結尾。"})");
  EXPECT_TRUE(fs::is_empty(dir / "e" / "img"));
  // With no job stored, image_progress still answers a status, with neither flag set, and that is
  // how an empty slot is told from a finished job.
  const ojson idle = s.call("image_progress").value();
  EXPECT_EQ(idle["running"], false);
  EXPECT_EQ(idle["finished"], false);
}

}  // namespace
}  // namespace velmora::app
