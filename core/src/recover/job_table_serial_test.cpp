// The registry over a job table that cannot be read whole, or whose lock another program keeps: every
// start is refused with what is wrong and how it clears, nothing is written back, and nothing hangs or
// crashes. These tests damage or hold the machine's one table, so they run alone and put it back as they
// found it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "platform/job_table.h"
#include "recover/job_registry.h"
#include "recover/job_table_store.h"
#include "recover/job_test_util.h"
#include "recover/restore_job.h"
#include "test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::JobTable;

class DamagedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "e");
    // Disks 0 to 2 are images of their own: jobs name the disks they read and write by what they are.
    std::string disks;
    for (int i = 0; i < 3; ++i) {
      const fs::path image = tmp_.path() / ("disk" + std::to_string(i) + ".img");
      std::ofstream(image) << std::string(4096, static_cast<char>(i));
      disks += std::string(i ? "," : "") + R"({"image": ")" + image.string() + "\"}";
    }
    std::ofstream(tmp_.path() / "m.json")
        << R"({"disks": [)" << disks << R"(], "volumes": [{"letter": "E", "folder": ")"
        << (tmp_.path() / "e").string() << R"("}]})";
    scope_ = std::make_unique<test::MachineScope>(tmp_.path() / "m.json");
    auto t = JobTable::open();
    ASSERT_TRUE(t) << t.error().why;
    table_ = std::make_unique<JobTable>(std::move(*t));
    saved_ = readable();
    ASSERT_EQ(saved_.size(), JobTable::kBytes);
  }
  void TearDown() override {
    if (table_) put_back();
  }

  // What the table holds, up to where it can be read.
  std::vector<std::byte> readable() {
    std::vector<std::byte> out;
    EXPECT_TRUE(table_->locked([&](JobTable::Bytes& b) {
      std::vector<std::byte> block(4096);
      for (size_t at = 0; at < JobTable::kBytes && b.read(at, block); at += block.size())
        out.insert(out.end(), block.begin(), block.end());
    }));
    return out;
  }
  void change(const std::function<void(JobTable::Bytes&)>& f) { ASSERT_TRUE(table_->locked(f)); }
  // The table as it was before the test, at its size again.
  void put_back() {
#ifndef _WIN32
    const int fd = ::shm_open(JobTable::name().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, JobTable::kBytes), 0);
    ::close(fd);
#endif
    change([&](JobTable::Bytes& b) { ASSERT_TRUE(b.write(0, saved_)); });
  }
  static uint64_t header_word(JobTable::Bytes& b, size_t at) {
    uint64_t v = 0;
    EXPECT_TRUE(b.read(at, std::as_writable_bytes(std::span(&v, 1))));
    return v;
  }
  static void set_header_word(JobTable::Bytes& b, size_t at, uint64_t v) {
    ASSERT_TRUE(b.write(at, std::as_bytes(std::span(&v, 1))));
  }
  // The entries' text as the slot in use holds it.
  static std::string slot_text(JobTable::Bytes& b) {
    const uint64_t active = header_word(b, jobs::kActiveAt);
    std::string text(header_word(b, jobs::kLengthAt + 8 * active), '\0');
    EXPECT_TRUE(b.read(jobs::kSlotsAt + active * jobs::kSlotBytes,
                       std::as_writable_bytes(std::span(text.data(), text.size()))));
    return text;
  }
  static JobPlaces restore_onto(uint32_t disk, const std::string& folder) {
    JobPlaces p;
    p.kind = JobKind::restore;
    p.reads = {SourceInfo{{0}, "PhysicalDrive0", {}, {}}};
    p.writes = {disk};
    p.folders = {folder};
    p.place = folder;
    return p;
  }

  test::TempDir tmp_;
  std::unique_ptr<test::MachineScope> scope_;
  std::unique_ptr<JobTable> table_;
  std::vector<std::byte> saved_;
};

// The table cut short while a restore runs: the files still to come are refused one by one before anything
// is made for them, so the results name no copy they left and none lies there; the file written before the
// cut is whole. Every read of the source takes a second and a half: the cut, made once the first file
// exists, comes while its bytes are still being read, however late a busy machine runs the test.
TEST_F(DamagedTable, ATableCutShortUnderARestoreRefusesTheFilesStillToComeAndNamesNoCopy) {
  const fs::path source = tmp_.path() / "slow.img";
  // Three files 8 MiB apart, so that no read of one reaches the next.
  constexpr uint64_t kApart = 8 << 20;
  std::string bytes(3 * kApart, '\0');
  for (size_t i = 0; i < 3; ++i) std::fill_n(bytes.begin() + i * kApart, 8192, static_cast<char>('a' + i));
  std::ofstream(source, std::ios::binary) << bytes;
  std::ofstream(tmp_.path() / "slow.json")
      << R"({"disks": [{"image": ")" << source.string()
      << R"(", "faults": [{"lba": 0, "count": 49152, "delay_ms": 1500}]}], "volumes": [{"letter": "E", "folder": ")"
      << (tmp_.path() / "e").string() << R"("}]})";
  scope_.reset();
  scope_ = std::make_unique<test::MachineScope>(tmp_.path() / "slow.json");
  std::vector<FileEntry> records;
  for (int i = 0; i < 3; ++i) {
    FileEntry e;
    e.id = static_cast<uint64_t>(i + 1);
    e.origin = FileOrigin::Carved;
    e.name = std::string(1, static_cast<char>('a' + i)) + ".bin";
    e.data_offset = static_cast<uint64_t>(i) * kApart;
    e.size = 8192;
    records.push_back(e);
  }
  RecoverOptions o;
  o.destination = "E:\\cut";
  o.preserve_structure = false;
  auto job = start_restore_job(records, SourceInfo{{0}, "PhysicalDrive0", {}, {}}, 0, 0, o);
  ASSERT_TRUE(job) << fmt_core_error(job.error());
  // Files are counted done only once flushed, in batches: the first file made is what is waited for.
  recover_test::wait_until_finished("the first file", 60s, [&] {
    return fs::exists(tmp_.path() / "e" / "cut" / "a.bin") || restore_status_snapshot(*job).finished;
  });
#ifndef _WIN32
  const int fd = ::shm_open(JobTable::name().c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 4096), 0);
  ::close(fd);
#endif
  const RestoreStatus end = recover_test::finish_restore(*job);
  const std::vector<RestoreFileResult> results = restore_results_snapshot(*job);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(end.ok_count, 1u);
  EXPECT_EQ(end.failed_count, 2u);
  EXPECT_EQ(results[0].status, RestoreOutcome::Ok) << results[0].message;
  EXPECT_EQ(test::file_contents(tmp_.path() / "e" / "cut" / "a.bin"), bytes.substr(0, 8192));
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(results[i].status, RestoreOutcome::Failed) << i;
    EXPECT_NE(results[i].message.find("工作清單已損毀"), std::string::npos) << results[i].message;
    EXPECT_EQ(results[i].written_path, "") << results[i].message;
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "e" / "cut" / "b.bin"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "e" / "cut" / "c.bin"));
}

// Each row damages the table while a scan of disk 1 holds its claim: a restore onto that disk and a scan
// of another are refused, saying the table is damaged and how that clears, and the table stays as damaged
// (nothing is dropped from it and written back), also when the scan lets its claim go.
TEST_F(DamagedTable, EveryStartIsRefusedAndNothingIsWrittenBack) {
  const struct {
    const char* what;
    std::function<void(JobTable::Bytes&)> damage;
    const char* why;  // what the refusal says is wrong
  } rows[] = {
      {"its header zeroed with entries in it",
       [](JobTable::Bytes& b) { ASSERT_TRUE(b.write(0, std::vector<std::byte>(jobs::kHeaderBytes))); },
       "開頭不是工作清單的標頭"},
      {"random bytes",
       [](JobTable::Bytes& b) {
         std::mt19937_64 random(51);
         std::vector<std::byte> noise(JobTable::kBytes);
         for (std::byte& x : noise) x = static_cast<std::byte>(random());
         ASSERT_TRUE(b.write(0, noise));
       },
       "開頭不是工作清單的標頭"},
      {"one entry with a field more, its checksum right",
       [](JobTable::Bytes& b) {
         std::string text = slot_text(b);
         text.insert(text.find('\n'), "\textra");
         ASSERT_TRUE(jobs::store_text(b, text));
       },
       "第 1 項無法解讀"},
      {"the last entry cut short, its checksum right",
       [](JobTable::Bytes& b) {
         std::string text = slot_text(b);
         text.resize(text.size() - 3);
         ASSERT_TRUE(jobs::store_text(b, text));
       },
       "最後一項沒有寫完"},
      {"the checksum off by one",
       [](JobTable::Bytes& b) {
         const size_t at = jobs::kChecksumAt + 8 * header_word(b, jobs::kActiveAt);
         set_header_word(b, at, header_word(b, at) + 1);
       },
       "與它的校驗碼不符"},
      {"a length past the slot",
       [](JobTable::Bytes& b) {
         set_header_word(b, jobs::kLengthAt + 8 * header_word(b, jobs::kActiveAt), jobs::kSlotBytes + 1);
       },
       "超出區塊的大小"},
      {"a slot in use that is neither 0 nor 1",
       [](JobTable::Bytes& b) { set_header_word(b, jobs::kActiveAt, 2); }, "區塊編號 2 不是 0 或 1"},
#ifndef _WIN32
      {"the object cut short under the running program",
       [](JobTable::Bytes&) {
         const int fd = ::shm_open(JobTable::name().c_str(), O_RDWR, 0);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::ftruncate(fd, 4096 + 100), 0);
         ::close(fd);
       },
       "已被截短"},
#endif
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    put_back();
    auto scan = claim_scan(SourceInfo{{1}, "PhysicalDrive1", {}, {}}, 50);
    ASSERT_TRUE(scan) << scan.error().text();
    ASSERT_FALSE(scan->taken_by_other("E:\\out\\a.txt"));
    change(row.damage);
    const std::vector<std::byte> damaged = readable();

    auto restore = claim_writer(restore_onto(1, "E:\\out"));
    ASSERT_FALSE(restore);
    const std::string text = restore.error().text();
    EXPECT_NE(text.find("本機的工作清單已損毀"), std::string::npos) << text;
    EXPECT_NE(text.find(row.why), std::string::npos) << text;
    EXPECT_NE(text.find(JobTable::how_to_clear()), std::string::npos) << text;
    auto other_scan = claim_scan(SourceInfo{{2}, "PhysicalDrive2", {}, {}}, 50);
    ASSERT_FALSE(other_scan);
    EXPECT_EQ(other_scan.error().text(), text);
    // Where jobs are listed, a table that tells nothing is never one that holds nothing.
    const auto jobs = registered_jobs();
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error(), text);
    const auto in_use = sources_in_use();
    ASSERT_FALSE(in_use);
    EXPECT_EQ(in_use.error(), text);
    EXPECT_EQ(stick_in_use(1), text);
    EXPECT_EQ(build_writing_onto({1}, DiskReader::scan), text);
    // A running job takes a path as free for a moment after it last read the table, then reads it again.
    std::this_thread::sleep_for(JobClaim::kSeenFor + std::chrono::milliseconds(20));
    EXPECT_TRUE(scan->taken_by_other("E:\\out\\a.txt")) << "a path is free on a table that cannot tell";
    scan->release();
    EXPECT_TRUE(readable() == damaged) << "the damaged table was written";
  }
}

// A table no program has written yet is all zeros: new and empty, not damaged.
TEST_F(DamagedTable, AWhollyZeroTableIsANewOne) {
  change([](JobTable::Bytes& b) { ASSERT_TRUE(b.write(0, std::vector<std::byte>(JobTable::kBytes))); });
  auto restore = claim_writer(restore_onto(1, "E:\\out"));
  ASSERT_TRUE(restore) << restore.error().text();
  const auto jobs = registered_jobs();
  ASSERT_TRUE(jobs) << jobs.error();
  EXPECT_EQ(jobs->size(), 1u);
}

#ifndef _WIN32
// A child process that takes the table's lock through `hold` (which writes a byte to the descriptor it is
// given once it holds it, then keeps it) until let_go() or the end of the test, however the test ends.
class LockHolder {
 public:
  template <class Hold>
  explicit LockHolder(Hold hold) {
    if (::pipe(ready_) != 0) return;
    pid_ = ::fork();
    running_ = pid_ > 0;
    if (pid_ == 0) {
      ::close(ready_[0]);
      hold(ready_[1]);
      ::_exit(0);
    }
    // The child's end only: a child that fails to take the lock ends, and the read below sees it.
    ::close(ready_[1]);
  }
  ~LockHolder() {
    let_go();
    if (ready_[0] >= 0) ::close(ready_[0]);
  }
  // Whether the child has taken the lock.
  bool holds() {
    char c = 0;
    return pid_ > 0 && ::read(ready_[0], &c, 1) == 1;
  }
  void let_go() {
    if (!running_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    running_ = false;
  }
  pid_t pid() const { return pid_; }

 private:
  int ready_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool running_ = false;
};

// Another program takes the table's lock and keeps it: a start gives up after the lock's bound, saying it
// waited for the lock of the job table that another program holds, and starts again once it is let go.
TEST_F(DamagedTable, ALockAnotherProgramKeepsRefusesAfterItsBound) {
  LockHolder holder([](int ready) {
    const int fd = ::shm_open(JobTable::name().c_str(), O_RDWR, 0);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)::write(ready, "x", 1);
    ::sleep(120);
  });
  ASSERT_TRUE(holder.holds());
  auto attempt = std::async(std::launch::async, [&] {
    const auto from = std::chrono::steady_clock::now();
    auto claim = claim_writer(restore_onto(1, "E:\\out"));
    return std::make_pair(claim ? std::string() : claim.error().text(),
                          std::chrono::steady_clock::now() - from);
  });
  const bool answered = attempt.wait_for(60s) == std::future_status::ready;
  holder.let_go();
  ASSERT_TRUE(answered) << "the claim still waits after 60 s";
  const auto [text, waited] = attempt.get();
  EXPECT_NE(text.find("本機工作清單的鎖仍被另一個程式占用"), std::string::npos) << text;
  EXPECT_NE(text.find("已等候 " + std::to_string(JobTable::kLockWaitMs / 1000) + " 秒"), std::string::npos)
      << text;
  EXPECT_GE(waited, std::chrono::milliseconds(JobTable::kLockWaitMs));
  EXPECT_TRUE(claim_writer(restore_onto(1, "E:\\out")));
}

// A program of the suite that keeps the lock (a frozen one) wrote itself into the table as it took it: the
// refusal names its program and PID. Once it has let go, the mark it left is gone with it.
TEST_F(DamagedTable, ALockKeptByAProgramOfTheSuiteNamesIt) {
  LockHolder holder([](int ready) {
    auto t = JobTable::open();
    if (!t) ::_exit(1);
    (void)t->locked([&](JobTable::Bytes&) {
      (void)::write(ready, "x", 1);
      ::sleep(120);
    });
  });
  ASSERT_TRUE(holder.holds());
  auto attempt = std::async(std::launch::async, [&] {
    auto claim = claim_writer(restore_onto(1, "E:\\out"));
    return claim ? std::string() : claim.error().text();
  });
  const bool answered = attempt.wait_for(60s) == std::future_status::ready;
  holder.let_go();
  ASSERT_TRUE(answered) << "the claim still waits after 60 s";
  const std::string text = attempt.get();
  EXPECT_NE(text.find("本機工作清單的鎖仍被另一個程式 " + platform::program_name() + "（PID " +
                      std::to_string(holder.pid()) + "）占用"),
            std::string::npos)
      << text;
  EXPECT_TRUE(table_->holder() == std::nullopt) << "a killed holder is still named";
  EXPECT_TRUE(claim_writer(restore_onto(1, "E:\\out")));
}
#endif

}  // namespace
}  // namespace velmora
