// The dispatcher's name matching, where each command runs, the error object, the dispatcher's own commands
// and the answers of every command before any job was started.
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "commands/commands.h"
#include "commands/json_writer.h"
#include "session.h"
#include "test_support.h"

namespace velmora::app {
namespace {

using namespace test;
namespace fs = std::filesystem;

// Written out by hand rather than taken from the dispatcher's table, so a command that changes
// from one way of running to the other fails a test until it is moved here too.
const std::vector<std::string> kInPlace = {
    "pause_scan",       "cancel_scan",           "scan_progress",       "recover_progress",
    "recover_results",  "cancel_recover",        "image_progress",      "image_bad_regions",
    "cancel_imaging",   "rescue_media_progress", "cancel_rescue_media", "startup_tab_name",
    "request_elevation"};
const std::vector<std::string> kTasks = {"system_status",
                                         "list_volumes",
                                         "list_disks",
                                         "disk_detail",
                                         "start_scan",
                                         "set_view",
                                         "query_files",
                                         "view_window",
                                         "view_all_ids",
                                         "category_stats",
                                         "tree_children",
                                         "preview_hex",
                                         "check_destination",
                                         "recover_files",
                                         "start_imaging",
                                         "rescue_media_status",
                                         "rescue_media_payloads",
                                         "start_rescue_media"};

// The demo machine, with E: in a folder of the test's own.
class DemoMachine : public ::testing::Test {
 protected:
  void SetUp() override { use(demo_machine_description(dir_ / "e")); }
  // Replaces the simulated machine. The old scope is reset first because a plain assignment would
  // build the new scope while the old one still existed and destroy the old one afterwards.
  void use(const json& description) {
    scope_.reset();
    scope_ = std::make_unique<velmora::test::MachineScope>(write_machine(dir_.path(), description));
  }
  // Declared before scope_, so the folder is removed only after the machine that was described in
  // it is gone.
  velmora::test::TempDir dir_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
};

using Dispatch = DemoMachine;

// Sends each of the 31 commands an empty argument object and looks only at where the reply runs.
// Whether the command succeeds does not matter: a rejection is an answer too.
TEST_F(Dispatch, EveryCommandIsTakenAndAnsweredOnceInPlaceOrAsATask) {
  ASSERT_EQ(kInPlace.size() + kTasks.size(), 31u);
  Session s;
  auto run = [&](const std::string& name) {
    // Atomic because a task's reply sets it on a worker while this thread may be reading it.
    std::atomic<bool> answered{false};
    std::thread::id replied_on;
    std::promise<void> done;
    // request_elevation would restart the program: the machine refuses the prompt here.
    const bool taken = s.dispatcher().dispatch(name, json::object(), [&](bool, std::string) {
      // Stored before set_value: waiting on the future is what makes this plain variable readable
      // from the test's thread. A second reply to the same call would make set_value throw.
      replied_on = std::this_thread::get_id();
      answered = true;
      done.set_value();
    });
    // Read before the wait below, so it is true for certain only if the reply ran inside dispatch.
    const bool answered_in_call = answered.load();
    EXPECT_TRUE(taken) << name;
    EXPECT_EQ(done.get_future().wait_for(120s), std::future_status::ready) << name;
    return std::make_pair(answered_in_call, replied_on);
  };
  json m = demo_machine_description(dir_ / "e");
  m["system"]["relaunch"] = "cancel";
  // Has to be in force before the first run, since request_elevation is among the commands in the
  // first loop.
  use(m);
  for (const auto& name : kInPlace) {
    auto [in_call, thread] = run(name);
    EXPECT_TRUE(in_call) << name << " runs in the call";
    EXPECT_EQ(thread, std::this_thread::get_id()) << name;
  }
  for (const auto& name : kTasks) {
    // in_call is not checked here: a fast worker may reply before dispatch returns, so only the
    // thread tells a task from a call in place.
    auto [in_call, thread] = run(name);
    EXPECT_NE(thread, std::this_thread::get_id()) << name << " runs as a task";
  }
}

// Tries names close to the real ones and names of each length from 7 to 22, one beyond both ends
// of the lengths that commands have. None may be taken, and none may reach the reply.
TEST_F(Dispatch, NamesThatAreNoCommandAreNotTaken) {
  std::vector<std::string> names;
  for (size_t n = 7; n <= 22; ++n) {
    names.push_back(std::string(n, 'x'));
    names.push_back(std::string(n, '_'));
  }
  for (const auto& c : kInPlace) names.push_back(c);
  for (const auto& c : kTasks) names.push_back(c);
  // Relies on the two loops above having just added the 31 real names at the end; they are moved
  // into the set and then cut off the list, which leaves the 32 filler names.
  std::set<std::string> commands(names.end() - 31, names.end());
  names.resize(names.size() - 31);
  for (const auto& c : commands) {
    names.push_back(c.substr(1));                // one letter missing
    names.push_back(c.substr(0, c.size() - 1));  // the last letter missing
    std::string upper = c;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    names.push_back(upper);
    names.push_back(c + " ");
    names.push_back(" " + c);
    // A NUL at the end makes set_view 9 bytes long; a comparison that stopped at the NUL would
    // wrongly accept it.
    names.push_back(c + std::string(1, '\0'));
    std::string swapped = c;
    // Keeps the length and changes only the last byte, so the name reaches the byte comparison:
    // set_view becomes set_viex, and preview_hex, which already ends in x, becomes preview_hey.
    swapped.back() = swapped.back() == 'x' ? 'y' : 'x';
    names.push_back(swapped);
  }
  names.push_back("scan_progres");
  names.push_back("Scan_progress");
  names.push_back("");
  Session s;
  std::set<size_t> lengths;
  for (const auto& name : names) {
    // A variant that happened to spell another command would rightly be taken, so it is left out.
    if (commands.count(name)) continue;
    lengths.insert(name.size());
    bool replied = false;
    EXPECT_FALSE(s.dispatcher().dispatch(name, json::object(), [&](bool, std::string) { replied = true; }))
        << name;
    // Can be checked at once: a refused name returns before anything is run or queued, so no reply
    // can arrive later.
    EXPECT_FALSE(replied) << name;
  }
  // Confirms that the names really tried covered each length, after the skips above.
  for (size_t n = 7; n <= 22; ++n) EXPECT_TRUE(lengths.count(n)) << n;
}

// The code is the system's error number for win32, missing-rights and bad-sector errors, and 0 for
// the other kinds tested, even for an io error that carries a number of its own.
TEST(ErrorObject, CodesAndMessagesByKind) {
  struct Case {
    CoreError error;
    uint32_t code;
  } cases[] = {
      {CoreError::win32("ReadFile", 5), 5}, {CoreError::admin_required(), 5},
      {CoreError::bad_sector(7, 23), 23},   {CoreError::win32("DeviceIoControl", 1117), 1117},
      {CoreError::parse("x"), 0},           {CoreError::unsafe_destination("r"), 0},
      {CoreError::io("disk full", 112), 0},  // the system's own code stays out of the object
      {CoreError::index("i"), 0},           {CoreError::other("找不到 \"C:\\\"\n"), 0},
  };
  for (const auto& c : cases) {
    const std::string text = write_error_object(c.error);
    EXPECT_EQ(text,
              "{\"code\":" + std::to_string(c.code) + ",\"message\":" + json_string(c.error.display()) + "}");
    // Parsing the text back shows that the message survives escaping; the last case holds quotes,
    // a backslash and a newline.
    const ojson parsed = ojson::parse(text);
    EXPECT_EQ(keys(parsed), (std::vector<std::string>{"code", "message"}));
    EXPECT_EQ(parsed["message"], c.error.display());
  }
  // Spelled out in full, because the loop builds its expected text with the same display and
  // json_string functions that it is testing.
  EXPECT_EQ(write_error_object(CoreError::bad_sector(7, 23)),
            R"({"code":23,"message":"LBA 7 讀取失敗（壞軌，錯誤 23）"})");
  // Both errors have code 5, so the message is all that tells them apart.
  EXPECT_NE(CoreError::win32("ReadFile", 5).display(), CoreError::admin_required().display());
}

// Uses a session in which no job was ever stored. Progress commands then answer an idle status,
// lists are empty and cancels succeed with null, while commands that need a scan are rejected.
TEST_F(Dispatch, AnswersBeforeAnyJob) {
  Session s;
  struct Case {
    const char* name;
    json args;
    std::string answer;
  } cases[] = {
      {"scan_progress", json::object(),
       R"({"phase":"idle","percent":0.0,"bytesDone":0,"bytesTotal":0,"filesFound":0,"deletedFound":0,"current":"",)"
       R"("speedMbps":0.0,"etaSeconds":null,"elapsedSeconds":0,"stopping":false,"badSectors":0,"damagedRecords":0,"damageNotes":[],"error":null})"},
      {"recover_results", json::object(), "[]"},
      {"recover_progress", json::object(),
       R"({"running":false,"done":0,"total":0,"bytesWritten":0,"bytesTotal":0,"percent":0.0,"current":"",)"
       R"("okCount":0,"partialCount":0,"failedCount":0,"skippedCount":0,"speedMbps":0.0,"etaSeconds":null,)"
       R"("elapsedSeconds":0,"stopping":false,"finished":false,"error":null})"},
      {"image_progress", json::object(),
       R"({"running":false,"finished":false,"bytesDone":0,"bytesTotal":0,"percent":0.0,"speedMbps":0.0,)"
       R"("etaSeconds":null,"elapsedSeconds":0,"stopping":false,"badSectors":0,"badRegions":0,"zeroFilledBytes":0,)"
       R"("current":"",)"
       R"("outputPath":"","logPath":"","error":null})"},
      {"image_bad_regions", json::object(), "[]"},
      {"rescue_media_progress", json::object(),
       R"({"running":false,"finished":false,"step":0,"totalSteps":0,"percent":0.0,"current":"",)"
       R"("elapsedSeconds":0,"log":[],"error":null})"},
      {"cancel_scan", json::object(), "null"},
      {"cancel_recover", json::object(), "null"},
      {"cancel_imaging", json::object(), "null"},
      {"cancel_rescue_media", json::object(), "null"},
  };
  for (const auto& c : cases) {
    Response r = s.call(c.name, c.args);
    EXPECT_TRUE(r.ok) << c.name;
    // The text is compared as it stands, so the order of keys and the form of numbers, such as 0.0
    // against 0, are part of what is tested.
    EXPECT_EQ(r.text, c.answer) << c.name;
  }
  // The fixed errors of the commands that need a scan, even with an empty view.
  const std::string no_scan = R"({"code":0,"message":"尚未執行掃描，沒有結果可供查詢"})";
  // The arguments are well formed, so the rejection comes from the absent scan and not from
  // reading the arguments.
  struct Needs {
    const char* name;
    json args;
    std::string answer;
  } needs[] = {
      {"set_view", {{"query", json::object()}}, no_scan},
      {"query_files", {{"query", json::object()}}, no_scan},
      {"view_window", {{"start", 0}, {"count", 400}}, no_scan},
      {"view_all_ids", json::object(), no_scan},
      {"category_stats", json::object(), no_scan},
      {"tree_children", {{"path", ""}}, no_scan},
      {"preview_hex", {{"id", 0}}, no_scan},
      {"recover_files", {{"options", {{"ids", {0}}, {"destination", "E:\\R"}}}}, no_scan},
      {"check_destination",
       {{"destination", "E:\\R"}, {"requiredBytes", 1}},
       R"({"code":0,"message":"尚未執行掃描，無法判斷來源磁碟"})"},
      {"pause_scan", {{"paused", true}}, R"({"code":0,"message":"沒有進行中的掃描"})"},
  };
  for (const auto& c : needs) {
    Response r = s.call(c.name, c.args);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.text, c.answer) << c.name;
  }
}

TEST_F(Dispatch, ScanWithoutASourceFailsWithTheSourceError) {
  // A host may hold a scan whose source it does not know: the commands that read the disk refuse it.
  Session s;
  // Builds a finished scan by hand, with an empty ScanSource and no running thread, because a scan
  // started through the commands would know its source.
  JobShared<ScanStatus> shared;
  shared.status->write([](ScanStatus& st) { st.phase = ScanPhase::Completed; });
  ScanJob job(std::move(shared), std::make_shared<std::atomic<bool>>(false), make_result_index(),
              ScanSource{}, platform::Thread());
  FileEntry e;
  e.name = "a.jpg";
  e.path = "a.jpg";
  e.size = 10;
  e.confidence = 90;
  e.data_offset = 1048576;
  // Must happen before the job is moved into the state. The one record inserted is the one the
  // calls below address as id 0.
  index_insert_batch(*job.index(), {e});
  s.state().store_scan(std::move(job), std::nullopt);
  const std::string no_source = R"({"code":0,"message":"沒有掃描來源資訊"})";
  EXPECT_EQ(s.call("preview_hex", {{"id", 0}}).text, no_source);
  EXPECT_EQ(s.call("recover_files", {{"options", {{"ids", {0}}, {"destination", "E:\\R"}}}}).text, no_source);
  // Neither the record nor the source exists here, and the missing record is what gets reported,
  // so the lookup of the id comes before the source check.
  EXPECT_EQ(s.call("preview_hex", {{"id", 1}}).text, R"({"code":0,"message":"找不到記錄 #1"})");
  // Selecting a view needs only the index, so it works without a source and counts the one record.
  EXPECT_EQ(s.call("set_view", {{"query", json::object()}}).text, "1");
}

// The word after the first --tab decides, and it must match a known tab exactly. An unknown word
// gives null even if a later --tab names a good one, and --tab=scan is not recognised.
TEST_F(Dispatch, StartupTabName) {
  struct Case {
    std::vector<std::string> args;
    std::string answer;
  } cases[] = {
      {{"velmora"}, "null"},
      {{"velmora", "--tab", "devices"}, "\"devices\""},
      {{"velmora", "--tab", "rescue-media"}, "\"rescue-media\""},
      {{"velmora", "--tab"}, "null"},
      {{"velmora", "--tab", "Devices"}, "null"},
      {{"velmora", "--tab", "nowhere", "--tab", "scan"}, "null"},
      {{"velmora", "--tab=scan"}, "null"},
      {{"velmora", "-x", "--tab", "settings", "--tab", "scan"}, "\"settings\""},
      {{"velmora", "\xFF\xFE", "--tab", "\xC3(", "scan"}, "null"},
      {{"velmora", "--tab",
        "\xFF"
        "scan"},
       "null"},
  };
  for (const auto& c : cases) {
    // A new session for each case, since the start arguments are handed over when it is built.
    Session s(c.args);
    Response r = s.call("startup_tab_name");
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, c.answer) << testing::PrintToString(c.args);
  }
}

// Covers a relaunch that works, one the user declines and one that fails with a system error. Only
// the first may ask the program to exit; after the others it has to keep running.
TEST_F(Dispatch, RequestElevationRelaunchesThenAsksToExit) {
  struct Case {
    // Either a word or an error number, as the machine description takes it; 1155 comes back as
    // the code of the error object.
    json relaunch;
    bool ok;
    std::string answer;
  } cases[] = {
      {"ok", true, "null"},
      {"cancel", false, R"({"code":0,"message":"使用者取消了權限提升請求"})"},
      {1155, false,
       R"({"code":1155,"message":")" + CoreError::win32("ShellExecuteW(runas)", 1155).display() + "\"}"},
  };
  for (const auto& c : cases) {
    json m = demo_machine_description(dir_ / "e");
    m["system"]["relaunch"] = c.relaunch;
    m["system"]["relaunch_log"] = (dir_ / "relaunch.log").string();
    use(m);
    // Drops the log of the previous case, so that the checks below read what this relaunch wrote.
    fs::remove(dir_ / "relaunch.log");
    // Started with --tab so that its absence from the log shows that the arguments were not passed
    // on.
    Session s({"velmora", "--tab", "scan"});
    Response r = s.call("request_elevation");
    EXPECT_EQ(r.ok, c.ok) << c.relaunch;
    EXPECT_EQ(r.text, c.answer);
    EXPECT_EQ(s.exit_requests(), c.ok ? 1 : 0);
    if (c.ok) EXPECT_EQ(s.last_exit_status(), 0);
    // The program's own executable, without the running instance's arguments.
    const std::string log = velmora::test::file_contents(dir_ / "relaunch.log");
    EXPECT_EQ(log.find("--tab"), std::string::npos);
    // Needed beside the search above, which an empty log would also pass. It holds for declined
    // and failed relaunches too, so the attempt is logged whatever its outcome.
    EXPECT_FALSE(log.empty());
  }
}

// Unknown keys must neither fail a call nor alter its answer, whether they stand beside the
// arguments or inside a nested record.
TEST_F(Dispatch, ExtraKeysAreIgnored) {
  Session s;
  const json extra = {{"zzz", 1}, {"state", "x"}, {"AAA", nullptr}};
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"system_status", extra},
      {"list_volumes", extra},
      {"list_disks", {{"withSmart", false}, {"zzz", 1}}},
      {"disk_detail", {{"index", 0}, {"zzz", "x"}}},
      {"scan_progress", extra},
      {"cancel_scan", extra},
      {"recover_results", extra},
      {"rescue_media_payloads", extra},
  };
  for (const auto& c : cases) {
    Response r = s.call(c.name, c.args);
    EXPECT_TRUE(r.ok) << c.name << ": " << r.text;
  }
  // Inside records too: unknown keys of a scan request or a query change nothing.
  Response scan = s.call("start_scan", {{"options",
                                         {{"target", {{"kind", "volume"}, {"letter", "C:"}, {"extra", 1}}},
                                          {"mode", "quick"},
                                          {"unknown", {1, 2}}}},
                                        {"more", true}});
  ASSERT_TRUE(scan.ok) << scan.text;
  // Waits for the scan to complete, so that the index no longer grows between the two set_view
  // calls being compared.
  s.poll("scan_progress", [](const ojson& v) { return v["phase"] == "completed"; });
  Response plain = s.call("set_view", {{"query", json::object()}});
  Response with_extra = s.call("set_view", {{"query", {{"notAKey", "x"}, {"sortby", "name"}}}, {"extra", 1}});
  EXPECT_EQ(plain.text, with_extra.text);
  // Both windows read the view stored by the last set_view. The stray end of 1 must not shorten
  // the three rows asked for by count.
  EXPECT_EQ(s.call("view_window", {{"start", 0}, {"count", 3}, {"end", 1}}).text,
            s.call("view_window", {{"start", 0}, {"count", 3}}).text);
}

}  // namespace
}  // namespace velmora::app
