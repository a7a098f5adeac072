#include "disk/device_read.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace velmora {
namespace {

// Byte at offset `o` of every test image: never zero, and different in neighbouring sectors.
std::byte pattern_byte(uint64_t o) { return std::byte(static_cast<uint8_t>(((o * 131) ^ (o >> 9)) | 1)); }

std::vector<std::byte> pattern(uint64_t from, uint64_t n) {
  std::vector<std::byte> v(n);
  for (uint64_t i = 0; i < n; ++i) v[i] = pattern_byte(from + i);
  return v;
}

// A machine with one disk image filled with the pattern; `disk_extra` is added to the disk's JSON object
// (faults, sector sizes, deny_open).
class Machine {
 public:
  explicit Machine(uint64_t image_bytes, const std::string& disk_extra = "") {
    const auto image = dir_ / "disk0.img";
    {
      std::ofstream out(image, std::ios::binary);
      const auto bytes = pattern(0, image_bytes);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::ofstream json(dir_ / "machine.json");
    json << R"({ "disks": [ { "image": "disk0.img", "model": "Test Disk")"
         << (disk_extra.empty() ? "" : ", " + disk_extra) << R"( } ], "volumes": [] })";
    json.close();
    scope_.emplace(dir_ / "machine.json");
  }

 private:
  test::TempDir dir_;
  std::optional<test::MachineScope> scope_;
};

DiskSource open_source(uint32_t sector_size, uint64_t size) {
  auto dev = open_physical_drive(0);
  EXPECT_TRUE(dev) << dev.error().display();
  DiskSource s;
  if (dev) s.handle = std::move(*dev);
  s.size_bytes = size;
  s.sector_size = sector_size;
  return s;
}

std::vector<std::byte> as_vector(std::span<const std::byte> s) { return {s.begin(), s.end()}; }

// ---------------------------------------------------------------------------------------------------------
// Pure helpers

TEST(WidePath, ConvertsUtf8AndAppendsOneNul) {
  EXPECT_EQ(to_wide_path("\\\\.\\PhysicalDrive3"), std::u16string(u"\\\\.\\PhysicalDrive3") + u'\0');
  EXPECT_EQ(to_wide_path("E:\\相片"), std::u16string(u"E:\\相片") + u'\0');
  EXPECT_EQ(to_wide_path("\xF0\x9F\x98\x80"), std::u16string(u"\xD83D\xDE00") + u'\0');
  EXPECT_EQ(to_wide_path(""), std::u16string(1, u'\0'));
  EXPECT_EQ(to_wide_path("a\xFF"
                         "b"),
            std::u16string(u"a\uFFFDb") + u'\0');
  EXPECT_EQ(physical_drive_path(12), "\\\\.\\PhysicalDrive12");
}

TEST(AlignedBuffer, RoundsToPagesAndRefusesZero) {
  struct Case {
    uint64_t asked, capacity;
  };
  for (const Case c : {Case{1, 4096}, Case{4096, 4096}, Case{4097, 8192}, Case{1 << 20, 1 << 20}}) {
    auto b = AlignedBuffer::allocate(c.asked);
    ASSERT_TRUE(b) << c.asked;
    EXPECT_EQ(b->capacity(), c.capacity);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b->data()) % 4096, 0u);
    EXPECT_EQ(b->len(), 0u);
  }
  auto zero = AlignedBuffer::allocate(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), CoreError::Kind::Win32);
  EXPECT_STREQ(zero.error().operation(), "VirtualAlloc");
}

// The argument checks come before any I/O: a closed handle would fail differently if a read were issued.
TEST(ReadAt, RefusesBadArgumentsBeforeAnyRead) {
  struct Case {
    uint32_t sector;
    uint64_t offset, length, capacity;
    const char* text;
  };
  const Case cases[] = {
      {512, 0, 8192, 4096, "緩衝區不足: 需要 8192 bytes，只有 4096"},
      {512, 100, 512, 4096, "Direct I/O 未對齊: offset=100 len=512 sector=512"},
      {512, 512, 100, 4096, "Direct I/O 未對齊: offset=512 len=100 sector=512"},
      {4096, 512, 4096, 4096, "Direct I/O 未對齊: offset=512 len=4096 sector=4096"},
      {0, 100, 512, 4096, "Direct I/O 未對齊: offset=100 len=512 sector=512"},
      {512, 0, uint64_t{1} << 32, uint64_t{1} << 33, "單次讀取長度過大: 4294967296 bytes，必須小於 4 GiB"},
  };
  platform::Device closed;
  for (const auto& c : cases) {
    auto r = read_at(closed, c.sector, c.offset, c.length, nullptr, c.capacity);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Synchronous reads on a described disk

TEST(DeviceRead, ReadSectorsReturnsTheDiskBytes) {
  Machine m(64 * 1024);
  auto src = open_source(512, 64 * 1024);
  auto r = read_sectors(src, 3, 2);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->capacity(), 4096u);
  EXPECT_EQ(r->len(), 1024u);
  EXPECT_EQ(as_vector(r->bytes()), pattern(3 * 512, 1024));

  auto none = read_sectors(src, 3, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), CoreError::Kind::Win32);
  EXPECT_STREQ(none.error().operation(), "VirtualAlloc");
}

TEST(DeviceRead, ReadAtAlignedWidensToWholeSectors) {
  struct Case {
    uint32_t sector;
    uint64_t offset, length, lead_in, read_len;
  };
  const Case cases[] = {
      {4096, 5000, 10, 904, 4096},  // a disk with 4,096-byte sectors
      {512, 1000, 100, 488, 1024},  // a range across a sector boundary
      {512, 1024, 512, 0, 512},     // already aligned
      {512, 511, 1, 511, 512},     {4096, 4095, 2, 4095, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sector) + "/" + std::to_string(c.offset));
    Machine m(64 * 1024, R"("logical_sector": )" + std::to_string(c.sector) + R"(, "physical_sector": )" +
                             std::to_string(c.sector));
    auto src = open_source(c.sector, 64 * 1024);
    auto r = read_at_aligned(src, c.offset, c.length);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->lead_in, c.lead_in);
    EXPECT_EQ(r->buffer.len(), c.read_len);
    EXPECT_EQ(r->buffer.capacity() % 4096, 0u);
    EXPECT_EQ(as_vector(r->buffer.bytes()), pattern(c.offset - c.lead_in, c.read_len));
    EXPECT_EQ(as_vector(r->data(c.length)), pattern(c.offset, c.length));
  }
}

TEST(DeviceRead, ZeroLengthAtAnAlignedOffsetIsRefusedByTheAllocator) {
  Machine m(8192);
  auto src = open_source(512, 8192);
  auto r = read_at_aligned(src, 512, 0);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().operation(), "VirtualAlloc");
}

TEST(DeviceRead, FailedReadsKeepTheirKindAndTheRequestsFirstLba) {
  Machine m(64 * 1024,
            R"("faults": [ { "lba": 10, "count": 1, "code": 23 }, { "lba": 20, "count": 2, "code": 27 },
                                       { "lba": 30, "count": 1, "code": 1117 },
                                       { "lba": 40, "count": 1, "code": 23, "pending": true } ])");
  auto src = open_source(512, 64 * 1024);
  struct Case {
    uint64_t lba;
    uint32_t count;
    std::string text;
  };
  const Case cases[] = {
      {8, 4, "LBA 8 讀取失敗（壞軌，錯誤 23）"},
      {10, 1, "LBA 10 讀取失敗（壞軌，錯誤 23）"},
      {21, 1, "LBA 21 讀取失敗（壞軌，錯誤 27）"},
      {29, 2, "ReadFile 失敗 (Win32 錯誤 1117: I/O 裝置錯誤 — 硬碟可能已物理損壞)"},
      // A read that went pending and failed in the wait is a failed wait, even with a bad-sector code.
      {40, 1, "GetOverlappedResult 失敗 (Win32 錯誤 23: 資料錯誤 (CRC) — 壞軌)"},
  };
  for (const auto& c : cases) {
    auto r = read_sectors(src, c.lba, c.count);
    ASSERT_FALSE(r) << c.lba;
    EXPECT_EQ(r.error().display(), c.text);
  }
  EXPECT_TRUE(read_sectors(src, 11, 9));  // the sectors between the faults read fine
}

TEST(DeviceRead, TolerantReadZeroFillsTheUnreadableSector) {
  Machine m(64 * 1024, R"("faults": [ { "lba": 18, "count": 1, "code": 23 } ])");
  auto src = open_source(512, 64 * 1024);

  auto r = read_sectors_tolerant(src, 16, 8);
  ASSERT_EQ(r.sector_data.size(), 4096u);
  EXPECT_EQ(r.bad_sectors, std::vector<uint64_t>{18});
  auto expected = pattern(16 * 512, 4096);
  std::fill(expected.begin() + 1024, expected.begin() + 1536, std::byte{0});
  EXPECT_EQ(r.sector_data, expected);

  auto clean = read_sectors_tolerant(src, 0, 8);
  EXPECT_TRUE(clean.bad_sectors.empty());
  EXPECT_EQ(clean.sector_data, pattern(0, 4096));

  auto empty = read_sectors_tolerant(src, 16, 0);
  EXPECT_TRUE(empty.sector_data.empty());
  EXPECT_TRUE(empty.bad_sectors.empty());
}

TEST(DeviceRead, OpenFailures) {
  {
    Machine m(8192, R"("deny_open": true)");
    auto plain = open_physical_drive(0);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind(), CoreError::Kind::AdminRequired);
    auto overlapped = open_raw_overlapped(0);
    ASSERT_FALSE(overlapped);
    EXPECT_EQ(overlapped.error().kind(), CoreError::Kind::AdminRequired);
  }
  Machine m(8192);
  auto missing = open_physical_drive(7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Win32);
  EXPECT_STREQ(missing.error().operation(), "CreateFileW(PhysicalDrive)");
  EXPECT_NE(missing.error().code(), 0u);
  auto missing_overlapped = open_raw_overlapped(7);
  ASSERT_FALSE(missing_overlapped);
  EXPECT_STREQ(missing_overlapped.error().operation(), "CreateFileW(overlapped)");
}

// ---------------------------------------------------------------------------------------------------------
// The completion-queue reader

struct Drained {
  std::map<uint64_t, std::vector<std::byte>> chunks;  // by offset
  std::vector<uint64_t> arrival;                      // offsets in the order they came back
  std::vector<CoreError> errors;
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> lost;  // the chunk each error lost
};

Drained drain(IocpReader& reader, int max_calls = 10000) {
  Drained d;
  for (int i = 0; i < max_calls; ++i) {
    auto c = reader.next_chunk();
    if (!c) {
      d.errors.push_back(c.error());
      d.lost.push_back(reader.failed_chunk());
      continue;
    }
    if (!*c) break;
    d.arrival.push_back((*c)->chunk_offset);
    EXPECT_EQ(d.chunks.count((*c)->chunk_offset), 0u) << "offset delivered twice";
    d.chunks[(*c)->chunk_offset] = std::move((*c)->chunk_data);
    EXPECT_LE(reader.reads_in_flight(), static_cast<size_t>(IocpReader::kSlots));
  }
  return d;
}

TEST(IocpReader, DeliversEveryChunkOfTheRange) {
  struct Case {
    const char* name;
    uint32_t sector;
    uint64_t start, end, chunk;
    std::vector<std::pair<uint64_t, uint64_t>> expected;  // offset, length
  };
  const Case cases[] = {
      {"empty range", 512, 4096, 4096, 65536, {}},
      {"start past end", 512, 8192, 4096, 65536, {}},
      {"fewer chunks than slots", 512, 0, 3 * 65536, 65536, {{0, 65536}, {65536, 65536}, {131072, 65536}}},
      {"short last chunk", 512, 0, 65536 + 1000, 65536, {{0, 65536}, {65536, 1024}}},
      {"chunk not a sector multiple", 512, 1024, 1024 + 2000, 1000, {{1024, 1024}, {2048, 1024}}},
      // Sectors larger than a page: each request rounds up to 16 KiB, and the slot buffers must hold it.
      {"16 KiB sectors", 16384, 0, 40000, 10000, {{0, 16384}, {16384, 16384}, {32768, 16384}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(256 * 1024);
    auto dev = open_raw_overlapped(0);
    ASSERT_TRUE(dev) << dev.error().display();
    auto reader = create_iocp_reader(*dev, c.start, c.end, c.chunk, c.sector);
    ASSERT_TRUE(reader) << reader.error().display();
    auto d = drain(*reader);
    EXPECT_TRUE(d.errors.empty());
    ASSERT_EQ(d.chunks.size(), c.expected.size());
    for (const auto& [offset, length] : c.expected) {
      ASSERT_EQ(d.chunks.count(offset), 1u) << offset;
      EXPECT_EQ(d.chunks[offset], pattern(offset, length)) << offset;
    }
    EXPECT_EQ(reader->reads_in_flight(), 0u);
    auto again = reader->next_chunk();  // the reader stays exhausted
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
}

TEST(IocpReader, KeepsEightReadsInFlightOverALongRange) {
  Machine m(2 * 1024 * 1024);
  auto dev = open_raw_overlapped(0);
  ASSERT_TRUE(dev);
  auto reader = create_iocp_reader(*dev, 0, 2 * 1024 * 1024, 64 * 1024, 512);
  ASSERT_TRUE(reader);
  auto first = reader->next_chunk();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(reader->reads_in_flight(), 7u);
  auto d = drain(*reader);
  EXPECT_TRUE(d.errors.empty());
  d.chunks[(*first)->chunk_offset] = (*first)->chunk_data;
  ASSERT_EQ(d.chunks.size(), 32u);
  for (const auto& [offset, data] : d.chunks) EXPECT_EQ(data, pattern(offset, 64 * 1024)) << offset;
}

TEST(IocpReader, RefusesChunkLengthsItCannotIssue) {
  Machine m(8192);
  auto dev = open_raw_overlapped(0);
  ASSERT_TRUE(dev);
  struct Case {
    uint64_t chunk;
    uint32_t sector;
    const char* text;
  };
  const Case cases[] = {
      {0, 512, "讀取區塊長度不可為 0"},
      {uint64_t{1} << 32, 512, "讀取區塊長度過大: 4294967296 bytes，必須小於 4 GiB"},
      // Below 4 GiB as asked, but not once rounded up to a whole 4,096-byte sector.
      {(uint64_t{1} << 32) - 1, 4096, "讀取區塊長度過大: 4294967296 bytes，必須小於 4 GiB"},
  };
  for (const auto& c : cases) {
    auto r = create_iocp_reader(*dev, 0, 8192, c.chunk, c.sector);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Other);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(IocpReader, ChunksComeBackInCompletionOrderAndArePlacedByOffset) {
  // The first chunk's read is slow, so later chunks overtake it.
  Machine m(8 * 65536, R"("faults": [ { "lba": 0, "count": 1, "delay_ms": 400 } ])");
  auto dev = open_raw_overlapped(0);
  ASSERT_TRUE(dev);
  auto reader = create_iocp_reader(*dev, 0, 8 * 65536, 65536, 512);
  ASSERT_TRUE(reader);
  auto d = drain(*reader);
  EXPECT_TRUE(d.errors.empty());
  ASSERT_EQ(d.arrival.size(), 8u);
  EXPECT_NE(d.arrival.front(), 0u);
  EXPECT_EQ(d.arrival.back(), 0u);
  std::vector<std::byte> placed(8 * 65536);
  for (const auto& [offset, data] : d.chunks) std::memcpy(placed.data() + offset, data.data(), data.size());
  EXPECT_EQ(placed, pattern(0, 8 * 65536));
}

TEST(IocpReader, FailedChunkIsReportedAsBadSectorAndTheReaderCarriesOn) {
  // A read error inside the third chunk fails that chunk as a whole, at the chunk's first sector.
  Machine m(
      6 * 65536,
      R"("faults": [ { "lba": 300, "count": 1, "code": 23 }, { "lba": 700, "count": 1, "code": 1117 } ])");
  auto dev = open_raw_overlapped(0);
  ASSERT_TRUE(dev);
  auto reader = create_iocp_reader(*dev, 0, 6 * 65536, 65536, 512);
  ASSERT_TRUE(reader);
  auto d = drain(*reader);
  // Sector 300 lies in the chunk that starts at sector 256, sector 700 in the one at 640. Whether the
  // system refuses such a read at once or fails its completion, the chunk is reported and counted.
  ASSERT_EQ(d.errors.size(), 2u);
  for (const auto& e : d.errors) {
    if (e.code() == 23) {
      EXPECT_EQ(e.display(), "LBA 256 讀取失敗（壞軌，錯誤 23）");
    } else {
      EXPECT_EQ(e.code(), 1117u);
      EXPECT_TRUE(e.display() == "LBA 640 讀取失敗（壞軌，錯誤 1117）" ||
                  e.display() == "ReadFile 失敗 (Win32 錯誤 1117: I/O 裝置錯誤 — 硬碟可能已物理損壞)")
          << e.display();
    }
  }
  // The reader names the chunk each error lost, whatever the error.
  std::set<std::optional<std::pair<uint64_t, uint64_t>>> lost(d.lost.begin(), d.lost.end());
  EXPECT_EQ(lost, (std::set<std::optional<std::pair<uint64_t, uint64_t>>>{
                      std::pair<uint64_t, uint64_t>{256 * 512, 65536},
                      std::pair<uint64_t, uint64_t>{640 * 512, 65536}}));
  ASSERT_EQ(d.chunks.size(), 4u);
  for (const auto& [offset, data] : d.chunks) EXPECT_EQ(data, pattern(offset, 65536));
  EXPECT_EQ(d.chunks.count(256 * 512), 0u);
  EXPECT_EQ(d.chunks.count(640 * 512), 0u);
}

// A read the system refuses at once is not skipped silently: it is reported like a failed completion of
// its chunk, one error per refused chunk, and the rest of the range is still read.
TEST(IocpReader, RefusedReadIsReportedForItsChunk) {
  Machine m(6 * 65536, R"("faults": [ { "lba": 130, "count": 1, "code": 23, "refuse": true },
                                      { "lba": 384, "count": 1, "code": 27, "refuse": true },
                                      { "lba": 600, "count": 1, "code": 21, "refuse": true } ])");
  auto dev = open_raw_overlapped(0);
  ASSERT_TRUE(dev);
  auto reader = create_iocp_reader(*dev, 0, 6 * 65536, 65536, 512);
  ASSERT_TRUE(reader);
  auto d = drain(*reader);
  std::vector<std::string> texts;
  for (const auto& e : d.errors) texts.push_back(e.display());
  EXPECT_EQ(texts, (std::vector<std::string>{"LBA 128 讀取失敗（壞軌，錯誤 23）",
                                             "LBA 384 讀取失敗（壞軌，錯誤 27）",
                                             "ReadFile 失敗 (Win32 錯誤 21: 裝置未就緒)"}));
  using Chunk = std::optional<std::pair<uint64_t, uint64_t>>;
  EXPECT_EQ(d.lost, (std::vector<Chunk>{std::pair<uint64_t, uint64_t>{128 * 512, 65536},
                                        std::pair<uint64_t, uint64_t>{384 * 512, 65536},
                                        std::pair<uint64_t, uint64_t>{512 * 512, 65536}}));
  ASSERT_EQ(d.chunks.size(), 3u);
  for (uint64_t offset : {uint64_t{0}, uint64_t{256 * 512}, uint64_t{640 * 512}})
    EXPECT_EQ(d.chunks[offset], pattern(offset, 65536)) << offset;
  EXPECT_EQ(reader->reads_in_flight(), 0u);
}

TEST(IocpReader, SlowSectorTimesOutOnceAndTheReadIsTakenLater) {
  Machine m(65536, R"("faults": [ { "lba": 0, "count": 1, "delay_ms": 6000 } ])");
  auto dev = open_raw_overlapped(0);
  ASSERT_TRUE(dev);
  auto reader = create_iocp_reader(*dev, 0, 65536, 65536, 512);
  ASSERT_TRUE(reader);
  auto first = reader->next_chunk();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CoreError::Kind::Other);
  EXPECT_EQ(first.error().display(), "磁碟 I/O 逾時 5 秒 — 硬碟可能正在重試壞軌");
  EXPECT_EQ(reader->reads_in_flight(), 1u);  // the read is not cancelled

  auto second = reader->next_chunk();
  ASSERT_TRUE(second) << second.error().display();
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->chunk_offset, 0u);
  EXPECT_EQ((*second)->chunk_data, pattern(0, 65536));
  auto done = reader->next_chunk();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

// Once the stop of the thread's watch is set, its reads are refused without reaching the disk (a read of the
// slow sector would take seconds), counted; other threads and reads outside the scope read as before.
TEST(ReadWatch, AStopRefusesTheReadsStillToCome) {
  Machine m(65536, R"("faults": [ { "lba": 8, "count": 1, "delay_ms": 60000 } ])");
  auto src = open_source(512, 65536);
  std::atomic<bool> stop{false};
  std::vector<uint64_t> told;
  {
    ReadWatchScope watch(&stop, [&](uint64_t reads) { told.push_back(reads); });
    ASSERT_TRUE(read_sectors(src, 0, 1));
    ASSERT_TRUE(read_sectors(src, 1, 2));
    EXPECT_EQ(watch.reads(), 2u);
    stop = true;
    for (uint64_t lba : {8u, 3u}) {
      auto refused = read_sectors(src, lba, 1);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().kind(), CoreError::Kind::Win32);
      EXPECT_EQ(refused.error().code(), platform::win::kOperationAborted);
    }
    // What a tolerant read could not have is unreadable to it, never zeros passed off as read.
    EXPECT_EQ(read_sectors_tolerant(src, 4, 2).bad_sectors, (std::vector<uint64_t>{4, 5}));
    EXPECT_EQ(watch.refused(), 5u);
    EXPECT_EQ(ReadWatchScope::refused_here(), 5u);
    {
      ReadWatchScope inner(nullptr);
      EXPECT_TRUE(read_sectors(src, 3, 1));
      EXPECT_EQ(ReadWatchScope::refused_here(), 0u);
    }
    std::thread other([&] { EXPECT_TRUE(read_sectors(src, 2, 1)); });
    other.join();
    EXPECT_EQ(watch.reads(), 2u);
  }
  EXPECT_EQ(told, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ReadWatchScope::refused_here(), 0u);
  EXPECT_TRUE(read_sectors(src, 3, 1));
}

// A reader told of a stop gives up its wait for a slow read within a poll step, rather than the whole wait.
TEST(IocpReader, AStopEndsTheWaitForACompletion) {
  Machine m(65536, R"("faults": [ { "lba": 0, "count": 1, "delay_ms": 60000 } ])");
  auto dev = open_raw_overlapped(0);
  ASSERT_TRUE(dev);
  auto reader = create_iocp_reader(*dev, 0, 65536, 65536, 512);
  ASSERT_TRUE(reader);
  std::atomic<bool> stop{true};
  auto stopped = reader->next_chunk(&stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), platform::win::kOperationAborted);
  EXPECT_EQ(reader->reads_in_flight(), 1u);  // abandoned to the reader's end, which cancels it
}

// The threads this process runs now.
size_t thread_count() {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// Dropping a reader with reads still in flight must cancel or wait for them before their buffers go;
// under AddressSanitizer a late read into a freed buffer fails this test.
TEST(IocpReader, ReleasingWithReadsInFlightLeavesNoReadBehind) {
  // Every chunk but the first is slow, so seven reads are still in flight when the reader goes.
  Machine m(8 * 65536, R"("faults": [ { "lba": 128, "count": 896, "delay_ms": 700 } ])");
  const size_t threads_before = thread_count();
  for (int round = 0; round < 3; ++round) {
    // A device handle belongs to one completion port for its whole life, so each reader gets its own.
    auto dev = open_raw_overlapped(0);
    auto spare = open_raw_overlapped(0);
    ASSERT_TRUE(dev && spare);
    auto reader = create_iocp_reader(*dev, 0, 8 * 65536, 65536, 512);
    ASSERT_TRUE(reader);
    auto first = reader->next_chunk();
    ASSERT_TRUE(first && *first) << (first ? "" : first.error().display());
    EXPECT_EQ((*first)->chunk_offset, 0u);
    EXPECT_EQ(reader->reads_in_flight(), 7u);
    if (round == 1) {
      // Replacing a reader releases the old one's reads the same way.
      auto other = create_iocp_reader(*spare, 0, 65536, 65536, 512);
      ASSERT_TRUE(other);
      *reader = std::move(*other);
      EXPECT_EQ(reader->reads_in_flight(), 0u);
    }
  }
  // Fresh page blocks now take the addresses just released; a straggling read would scribble on them.
  std::vector<AlignedBuffer> reuse;
  for (int i = 0; i < 64; ++i) {
    auto b = AlignedBuffer::allocate(65536);
    ASSERT_TRUE(b);
    std::memset(b->data(), 0x5A, 65536);
    reuse.push_back(std::move(*b));
  }
  // Once every read worker of the released readers has ended, no late read can come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (thread_count() > threads_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_LE(thread_count(), threads_before) << "read workers still running after their readers went";
  for (const auto& b : reuse)
    ASSERT_TRUE(std::all_of(b.data(), b.data() + 65536, [](std::byte x) { return x == std::byte{0x5A}; }));
}

}  // namespace
}  // namespace velmora
