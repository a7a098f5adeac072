/*
 * Checks how the leading bytes of a found file are read, shown as hex rows and scored. The first
 * tests call `rate_preview_bytes` and `hex_rows` on bytes built in memory, so each expected score
 * follows from the entry's confidence and flags alone. The later ones write a disk image and a
 * machine.json that describes it, open a `test::MachineScope` on that, and go through
 * `preview_file`. The verdict strings are compared whole, so the wording of a reason, its place in
 * the order and the final percentage are all pinned here.
 */
#include "preview/preview.h"

#include <cstring>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "disk/physical_disks.h"
#include "index/result_index.h"
#include "mft/ntfs_test_util.h"
#include "scan/deep_scan_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

using json = nlohmann::json;

// Pads the listed bytes up to `pad_to`; a list already that long stays as it is. The default pad
// is not zero, so a 600-byte sample does not set off the check for 512 leading zeros.
std::vector<std::byte> bytes_of(std::initializer_list<int> v, size_t pad_to = 0, int pad = 0x41) {
  std::vector<std::byte> b;
  for (int x : v) b.push_back(std::byte(x));
  while (b.size() < pad_to) b.push_back(std::byte(pad));
  return b;
}

// Leaves `mft_record` unset, so `preview_file` reads such an entry straight from the disk at its
// data offset even when its origin is the file table. The size and offset play no part in
// `rate_preview_bytes`; tests that read a disk set their own.
FileEntry record(std::string name, std::string ext, FileOrigin origin, uint8_t confidence) {
  FileEntry e;
  e.name = name;
  e.path = "dir\\" + name;
  e.ext = std::move(ext);
  e.origin = origin;
  e.confidence = confidence;
  e.size = 100000;
  e.data_offset = 4096;
  return e;
}

TEST(PreviewVerdict, WorkedExamples) {
  // `valid` and `detected` are separate answers: a jpeg header under a .png name gives a detected
  // type and is still not valid.
  struct Case {
    const char* what;
    FileEntry entry;
    std::vector<std::byte> bytes;
    bool valid;
    const char* detected;  // nullptr: none
    int repairability;
    const char* verdict;
  };
  auto enc = record("secret.jpg", "jpg", FileOrigin::Mft, 90);
  // The cap of 20 comes after every bonus: 90 + 10 = 100, then down to 20.
  enc.encrypted = true;
  auto frag = record("big.mp4", "mp4", FileOrigin::Mft, 70);
  frag.fragmented = true;
  // Compression adds a reason but no points, and the rating never looks at `fragmented`: 70 + 10 =
  // 80.
  frag.compressed = true;
  // Deleted files a later file took part and all of: the other file's header lifts nothing.
  auto some = record("photo.jpg", "jpg", FileOrigin::Mft, 51);
  // The header bonus makes 51 + 10 = 61, and reuse brings the score back to the entry's
  // confidence, 51.
  some.reused_percent = 40;
  auto all = record("gone.jpg", "jpg", FileOrigin::Mft, 0);
  // Same rule with nothing left: 0 + 10 is brought back to 0, though the header is still reported
  // as whole.
  all.reused_percent = 100;
  // A carved file cut at the end of the scanned area is not whole, however sound its header.
  auto cut = record("carved_0000000FA000.jpg", "jpg", FileOrigin::Carved, 100);
  // 100 + 10 for the header, - 5 for carving, - 40 for the cut gives 65.
  cut.cut_short = true;
  // A JPEG whose header up to its first scan is in the bytes read; one whose first segment is 0x4141 bytes
  // long, past them; and one whose first segment is no segment.
  std::vector<std::byte> jpeg(600, std::byte{0x41});
  const std::string head = test::jpeg_head();
  std::memcpy(jpeg.data(), head.data(), head.size());
  // The header matches and nothing in it is wrong, but it cannot be followed to its end: valid
  // stays true and the 10 points are not given, so 52 - 5 = 47.
  const std::vector<std::byte> long_app = bytes_of({0xFF, 0xD8, 0xFF, 0xE1}, 600);
  // A segment length counts its own two bytes, so 1 is impossible. A broken structure also clears
  // the detected type, which selects the 50-point loss for an overwritten header and not the 25
  // for another kind: 100 - 50 - 5 = 45.
  const std::vector<std::byte> broken = bytes_of({0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01}, 600);
  const std::vector<std::byte> office = bytes_of({0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x06, 0x00}, 600);
  // Matches the zip row, whose list of further extensions has xlsx in it; the docx row that
  // `office` matches has no such list.
  const std::vector<std::byte> plain_zip =
      bytes_of({0x50, 0x4B, 0x03, 0x04, 0x0A, 0x00, 0x00, 0x00, 0x00, 0x00}, 600);
  // Zeros cost twice for a pdf, once for the lost header and once for the empty start: 100 - 50 -
  // 45 = 5. From a carved 10 the sum is 10 - 50 - 45 - 5 = -90, which is clamped to 0.
  const std::vector<std::byte> zeros(4096, std::byte{0});
  // Header points are given or taken only when the entry's extension is itself a signature
  // extension, so .jpeg, accepted through the jpg row, stays at 80. The clamp to 100 comes last:
  // the carved jpeg reaches 100 + 10 - 5 = 105 and shows 100. Reasons appear in the order the
  // rating adds them: header, zeros, reused space, origin, compression, encryption.
  const Case cases[] = {
      {"carved jpeg", record("carved_000000000000.jpg", "jpg", FileOrigin::Carved, 100), jpeg, true, "jpg",
       100, "可修復率極高 100% — 標頭特徵完整；由特徵碼雕刻，檔案長度為估算值"},
      {"carved jpeg cut at the area's end", cut, jpeg, true, "jpg", 65,
       "部分可修復 65% — "
       "標頭特徵完整；由特徵碼雕刻，檔案長度為估算值；此檔案記載的長度超出掃描範圍的結尾，超出的部分"
       "未能救回"},
      {".jpeg accepted, no bonus", record("a.jpeg", "jpeg", FileOrigin::Mft, 80), jpeg, true, "jpg", 80,
       "可修復率良好 80% — 叢集配置表 (Data Runs) 可用"},
      {"xlsx with office header", record("a.xlsx", "xlsx", FileOrigin::Mft, 80), office, false, "docx", 80,
       "可修復率良好 80% — 叢集配置表 (Data Runs) 可用"},
      {"xlsx with plain zip header", record("a.xlsx", "xlsx", FileOrigin::Mft, 80), plain_zip, true, "zip",
       80, "可修復率良好 80% — 叢集配置表 (Data Runs) 可用"},
      {"pdf zeroed", record("a.pdf", "pdf", FileOrigin::Mft, 100), zeros, false, nullptr, 5,
       "可修復率低 5% — 標頭已被覆寫（開頭的 bytes 不符合此格式）；前 512 bytes 全為 "
       "0x00，叢集內容已遺失；叢集配置表 (Data Runs) 可用"},
      {"png that is a jpeg", record("a.png", "png", FileOrigin::Mft, 80), jpeg, false, "jpg", 55,
       "部分可修復 55% — 標頭顯示這其實是 jpg 檔，不是 .png；叢集配置表 (Data Runs) 可用"},
      {"encrypted", enc, jpeg, true, "jpg", 20,
       "可修復率低 20% — 標頭特徵完整；叢集配置表 (Data Runs) 可用；EFS "
       "加密，沒有原使用者的金鑰無法讀取內容"},
      {"carved 52", record("c.jpg", "jpg", FileOrigin::Carved, 52), jpeg, true, "jpg", 57,
       "部分可修復 57% — 標頭特徵完整；由特徵碼雕刻，檔案長度為估算值"},
      {"below zero", record("z.pdf", "pdf", FileOrigin::Carved, 10), zeros, false, nullptr, 0,
       "無法修復 0% — 標頭已被覆寫（開頭的 bytes 不符合此格式）；前 512 bytes 全為 "
       "0x00，叢集內容已遺失；由特徵碼雕刻，檔案長度為估算值"},
      {"space reused in part", some, jpeg, true, "jpg", 51,
       "部分可修復 51% — 標頭特徵完整；磁碟空間已有 40% 被其他檔案重新使用，這部分內容已被覆寫；叢集配置表 "
       "(Data "
       "Runs) 可用"},
      {"space reused whole", all, jpeg, true, "jpg", 0,
       "無法修復 0% — 標頭特徵完整；磁碟空間已全部被其他檔案重新使用，內容已被覆寫；叢集配置表 (Data Runs) "
       "可用"},
      // "標頭特徵完整" only of a header that was checked: not of one that runs past the bytes read, and one
      // that breaks is no header of the kind.
      {"carved jpeg, header past the bytes", record("d.jpg", "jpg", FileOrigin::Carved, 52), long_app, true,
       "jpg", 47, "部分可修復 47% — 由特徵碼雕刻，檔案長度為估算值"},
      {"carved jpeg, header broken", record("e.jpg", "jpg", FileOrigin::Carved, 100), broken, false, nullptr,
       45, "部分可修復 45% — 標頭已被覆寫（開頭的 bytes 不符合此格式）；由特徵碼雕刻，檔案長度為估算值"},
      {"unknown extension", record("notes.xyz", "xyz", FileOrigin::Mft, 60), plain_zip, false, "zip", 60,
       "部分可修復 60% — 叢集配置表 (Data Runs) 可用"},
      // A record whose runs continue in further records is restored whole: no reason, no change.
      {"compressed and fragmented", frag, bytes_of({0, 0, 0, 0x18, 'f', 't', 'y', 'p'}, 600), true, "mp4", 80,
       "可修復率良好 80% — 標頭特徵完整；叢集配置表 (Data Runs) 可用；NTFS 壓縮檔，需完整叢集鏈才能解壓"},
  };
  for (const auto& c : cases) {
    // A fresh result for each case keeps one case's fields out of the next. The host and hole
    // arguments stay at their defaults, so neither adds a reason here.
    PreviewResult r;
    rate_preview_bytes(c.entry, c.bytes, r);
    EXPECT_EQ(r.signature_valid, c.valid) << c.what;
    EXPECT_EQ(r.detected_type.has_value(), c.detected != nullptr) << c.what;
    // Both sides are tested before the dereference; when only one has a type, the line above has
    // already reported it.
    if (c.detected && r.detected_type) EXPECT_EQ(*r.detected_type, c.detected) << c.what;
    EXPECT_EQ(r.repairability, c.repairability) << c.what;
    EXPECT_EQ(r.verdict, c.verdict) << c.what;
  }
}

TEST(PreviewRows, HexAndAsciiText) {
  // Twenty bytes make one full row and one of four. 0x7E and 0x7F sit on either side of the upper
  // printable limit, and 0x20 is the lowest byte shown as itself.
  auto rows = hex_rows(bytes_of({0x25, 0x50, 0x44, 0x46, 0x2D, 0x31, 0x2E, 0x37, 0x0A, 0x25,
                                 0xE2, 0xE3, 0xCF, 0xD3, 0x0D, 0x7E, 0x7F, 0x20, 0x00, 0xFF}));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].offset, 0u);
  EXPECT_EQ(rows[0].hex, "25 50 44 46 2D 31 2E 37 0A 25 E2 E3 CF D3 0D 7E");
  // Sixteen pairs and the fifteen spaces between them, 32 + 15, with no space at the end.
  EXPECT_EQ(rows[0].hex.size(), 47u);
  EXPECT_EQ(rows[0].ascii, "%PDF-1.7.%.....~");
  EXPECT_EQ(rows[1].offset, 16u);
  EXPECT_EQ(rows[1].hex, "7F 20 00 FF");
  EXPECT_EQ(rows[1].ascii, ". ..");
}

// A disk image with a JPEG header at byte 1,000 and at 8,192, read through a machine description.
class PreviewDiskTest : public ::testing::Test {
 protected:
  // Must run before any `preview_file` call in a test. The image and its description are on disk
  // before the scope opens on them. The 'x' filler (0x78) is neither zero nor part of a header, so
  // bytes read from the wrong place show up in the rows.
  void make(uint32_t logical_sector, json faults = json::array()) {
    std::vector<char> img(64 * 1024, 'x');
    const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF, 0xE1};
    std::copy(jpeg, jpeg + 4, img.begin() + 1000);
    std::copy(jpeg, jpeg + 4, img.begin() + 8192);
    std::ofstream(dir_ / "disk.img", std::ios::binary)
        .write(img.data(), static_cast<std::streamsize>(img.size()));
    json m;
    m["disks"] =
        json::array({{{"image", "disk.img"}, {"logical_sector", logical_sector}, {"faults", faults}}});
    std::ofstream(dir_ / "machine.json") << m.dump();
    scope_ = std::make_unique<test::MachineScope>(dir_ / "machine.json");
  }
  FileEntry at(uint64_t offset, uint64_t size) {
    FileEntry e = record("photo.jpg", "jpg", FileOrigin::Mft, 90);
    e.data_offset = offset;
    e.size = size;
    return e;
  }
  // Declared before `scope_`, so it is destroyed after it and the files outlast the scope that was
  // opened on them.
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> scope_;
};

TEST_F(PreviewDiskTest, ReadsFromTheSectorThatHoldsTheOffset) {
  make(512);
  // Byte 1000 is 488 bytes into sector 1. The read starts at 512 and takes (20 + 488 + 511) / 512
  // = 1 sector, of which the first 488 bytes are dropped and the next 20 kept.
  auto r = preview_file(at(1000, 20), 0);
  ASSERT_TRUE(r) << fmt_core_error(r.error());
  EXPECT_EQ(r->lba, 1u);
  EXPECT_EQ(r->sector_size, 512u);
  EXPECT_EQ(r->bytes_read, 20u);
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0].hex.substr(0, 11), "FF D8 FF E1");
  EXPECT_EQ(r->rows[1].hex, "78 78 78 78");
  EXPECT_TRUE(r->signature_valid);
  // Its first segment runs past the bytes shown: the header is not called whole.
  EXPECT_EQ(r->repairability, 90);

  auto big = preview_file(at(8192, 5'000'000), 0);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->bytes_read, 4096u);
  EXPECT_EQ(big->rows.size(), 256u);

  // A size of 0 is raised to 1 before the read, so one byte is shown instead of an empty preview.
  auto empty = preview_file(at(8192, 0), 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes_read, 1u);
  ASSERT_EQ(empty->rows.size(), 1u);
  EXPECT_EQ(empty->rows[0].hex, "FF");
}

TEST_F(PreviewDiskTest, FourKilobyteSectorsAndTheDiskEnd) {
  make(4096);
  // Byte 12388 is 100 past the start of the 4096-byte sector 3, so both the alignment and the LBA
  // must use the disk's own sector size.
  auto r = preview_file(at(8192 + 4096 + 100, 10), 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sector_size, 4096u);
  EXPECT_EQ(r->lba, 3u);
  // The offset lies 4096 bytes past the end of the image. The read returns no bytes and no error,
  // so this is a successful preview with the empty-content verdict, not a failure.
  auto past = preview_file(at(64 * 1024 + 4096, 10), 0);
  ASSERT_TRUE(past) << fmt_core_error(past.error());
  EXPECT_EQ(past->bytes_read, 0u);
  EXPECT_TRUE(past->rows.empty());
  EXPECT_EQ(past->repairability, 0);
  EXPECT_EQ(past->verdict, "無法讀取此檔案的任何內容 —— 起始磁區已損壞或無法存取");
}

TEST_F(PreviewDiskTest, Failures) {
  // Sector 16 starts at byte 8192, so the read for offset 8202 below lands on it; 23 is the
  // Windows CRC error, which is reported as a bad sector.
  make(512, json::array({{{"lba", 16}, {"count", 1}, {"code", 23}}}));
  FileEntry resident = at(0, 10);
  // An entry without a data offset is refused before any disk is looked at.
  resident.data_offset.reset();
  auto r1 = preview_file(resident, 0);
  ASSERT_FALSE(r1);
  EXPECT_EQ(fmt_core_error(r1.error()), "此檔案的內容常駐於 MFT 記錄內，沒有獨立的磁碟位置可供 Hex 檢視");
  auto r2 = preview_file(at(8192 + 10, 10), 0);
  ASSERT_FALSE(r2);
  EXPECT_EQ(fmt_core_error(r2.error()), "LBA 16 讀取失敗（壞軌，錯誤 23）");
  // No disk 9 is described. The sector size falls back to 512 and the failure comes from opening
  // the drive.
  auto r3 = preview_file(at(0, 10), 9);
  ASSERT_FALSE(r3);
}

// A file that NTFS keeps compressed is shown decompressed, read through its volume: its first cluster on the
// disk holds LZNT1 data, not its bytes. Without its volume, or with its first unit unreadable, it is not
// shown.
TEST(PreviewCompressed, ShowsTheDecompressedBytes) {
  std::string error;
  auto fx = ntfs_test::ntfs_compressed_fixture(error);
  if (!fx) GTEST_SKIP() << error;
  test::TempDir dir;
  FileEntry e;
  std::vector<std::byte> leading;
  {
    // This block reads the expected bytes directly from the volume; its source, volume and scope
    // end with it, and only the entry and `leading` are kept.
    test::MachineScope scope(ntfs_test::write_machine(dir.path(), fx->disk));
    auto src = open_disk_source(0);
    ASSERT_TRUE(src);
    auto volume = open_ntfs_volume(*src, fx->partition_offset);
    ASSERT_TRUE(volume);
    std::vector<MftFileRecord> records;
    read_mft_chunk(*volume, 0, static_cast<uint32_t>(volume->record_count), records);
    auto log = std::find_if(records.begin(), records.end(),
                            [](const MftFileRecord& r) { return r.name == "log.txt"; });
    ASSERT_NE(log, records.end());
    // Without a compressed stream the rest would pass through the plain path and prove nothing
    // about decoding.
    ASSERT_TRUE(log->stream_compressed);
    e.name = "log.txt";
    e.path = "Packed\\log.txt";
    e.ext = "txt";
    e.origin = FileOrigin::Mft;
    e.confidence = 75;
    e.size = log->size;
    e.compressed = true;
    // A compressed entry needs both its record number and the volume offset; lacking either,
    // `preview_file` refuses it.
    e.mft_record = log->record_number;
    // The run's cluster counts from the start of the volume, so the partition offset is added to
    // get a disk offset.
    e.data_offset = fx->partition_offset + log->runs.at(0).cluster * volume->bytes_per_cluster;
    leading = read_file_data(*volume, *log, kPreviewBytes).bytes;
  }
  // The expected bytes come from `read_file_data`, which the preview uses too, so this known plain
  // text is the independent sign that they are decoded.
  const std::string start = "000000 ";
  ASSERT_EQ(leading.size(), kPreviewBytes);
  ASSERT_TRUE(std::equal(start.begin(), start.end(), reinterpret_cast<const char*>(leading.data())));

  test::MachineScope scope(ntfs_test::write_machine(dir.path(), fx->disk));
  auto r = preview_file(e, 0, fx->partition_offset);
  ASSERT_TRUE(r) << fmt_core_error(r.error());
  EXPECT_EQ(r->bytes_read, kPreviewBytes);
  EXPECT_EQ(r->data_offset, *e.data_offset);
  ASSERT_EQ(r->rows.size(), 256u);
  PreviewResult expected;
  rate_preview_bytes(e, leading, expected);
  auto hex = [](const PreviewResult& p) {
    std::string all;
    for (const HexRow& row : p.rows) all += row.hex + "\n";
    return all;
  };
  EXPECT_EQ(hex(*r), hex(expected));
  EXPECT_EQ(r->rows[0].ascii.substr(0, start.size()), start);
  EXPECT_EQ(r->verdict, "可修復率良好 75% — 叢集配置表 (Data Runs) 可用；NTFS 壓縮檔，需完整叢集鏈才能解壓");

  auto without = preview_file(e, 0);
  ASSERT_FALSE(without);
  EXPECT_EQ(fmt_core_error(without.error()),
            "此檔案為 NTFS 壓縮檔，需從所在磁碟區解壓才能檢視，但未指定磁碟區位置");

  // The fault hits the second sector of the file's first cluster. One lost sector spoils the whole
  // compression unit, so all 4096 wanted bytes are counted as unreadable and no part is shown. The
  // record itself can still be read.
  test::MachineScope faulty(ntfs_test::write_machine(
      dir.path(), fx->disk,
      {R"({"lba": )" + std::to_string(*e.data_offset / 512 + 1) + R"(, "count": 1, "code": 23})"}));
  auto damaged = preview_file(e, 0, fx->partition_offset);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(fmt_core_error(damaged.error()), "NTFS 壓縮檔的開頭有 4096 bytes 無法讀取或解壓");
}

// JPEGs as ImageMagick and ffmpeg write them (a baseline and a progressive file, ffmpeg's slices with restart
// markers), on a disk of zeros: one at a sector, one across the deep scan's first read buffer, one at an odd
// byte. The deep scan lists each once with its whole length, and the hex view of each shows its bytes and
// calls its header whole: the walk of each read every segment up to its first scan.
TEST(PreviewRealFiles, JpegsOfRealEncodersThroughTheDeepScanAndTheHexView) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string make;  // writes the file at the path after it
    uint64_t at;
  };
  const std::string picture = "convert -size 120x90 -seed 3 plasma:fractal ";
  const std::vector<Case> cases = {
      {"baseline.jpg", picture + "-quality 85", 4096},
      {"progressive.jpg", picture + "-interlace Plane -quality 80", (uint64_t(1) << 20) - 1500},
      {"slices.jpg",
       "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=120x90:rate=1 -frames:v 1 -slices 4 "
       "-bitexact",
       (uint64_t(2) << 20) + 777},
  };
  // Zeros between the files hold no header that the scan could take for another file.
  std::string img(3 << 20, '\0');
  std::map<uint64_t, std::string> files;
  for (const Case& c : cases) {
    const std::filesystem::path file = dir.path() / c.name;
    if (!test::run_quiet(c.make + " " + test::shell_quote(file.string())))
      GTEST_SKIP() << "could not make " << c.name << " (ImageMagick, ffmpeg)";
    files[c.at] = test::file_contents(file);
    const std::string& bytes = files[c.at];
    // The progressive file starts 1500 bytes before the 1 MiB mark, so it crosses that mark only
    // if it is longer than this.
    ASSERT_GT(bytes.size(), 1500u) << c.name;
    ASSERT_LT(c.at + bytes.size(), img.size()) << c.name;
    std::memcpy(img.data() + c.at, bytes.data(), bytes.size());
  }
  std::ofstream(dir.path() / "disk.img", std::ios::binary).write(img.data(), std::streamsize(img.size()));
  json machine;
  machine["disks"] = json::array({{{"image", "disk.img"}}});
  std::ofstream(dir.path() / "machine.json") << machine.dump();
  std::vector<FileEntry> listed;
  // A fatal assertion inside the helper returns only from the helper; this wrapper stops the test
  // as well.
  ASSERT_NO_FATAL_FAILURE(scan_test::deep_scan_whole_disk(dir.path() / "machine.json", listed));
  std::map<uint64_t, FileEntry> found;
  for (FileEntry& e : listed) found.emplace(e.data_offset.value_or(0), e);
  EXPECT_EQ(found.size(), cases.size());
  test::MachineScope scope(dir.path() / "machine.json");

  for (const Case& c : cases) {
    const std::string& bytes = files.at(c.at);
    const auto it = found.find(c.at);
    ASSERT_NE(it, found.end()) << c.name << " was not found";
    const FileEntry& e = it->second;
    EXPECT_EQ(e.ext, "jpg") << c.name;
    EXPECT_EQ(e.size, bytes.size()) << c.name;

    auto r = preview_file(e, 0);
    ASSERT_TRUE(r) << c.name << ": " << fmt_core_error(r.error());
    ASSERT_EQ(r->bytes_read, std::min<uint64_t>(bytes.size(), kPreviewBytes)) << c.name;
    std::string shown;
    // A row's hex has no space at its end, so adding one makes the joined rows match the "%02X "
    // text built below.
    for (const HexRow& row : r->rows) shown += row.hex + " ";
    std::string expected;
    for (size_t i = 0; i < r->bytes_read; ++i) {
      char hex[4];
      // The cast to `uint8_t` comes first because a signed char of 0xFF would widen to FFFFFFFF
      // and overflow the two digits the buffer has room for.
      std::snprintf(hex, sizeof hex, "%02X ", unsigned(uint8_t(bytes[i])));
      expected += hex;
    }
    EXPECT_EQ(shown, expected) << c.name;
    EXPECT_TRUE(r->signature_valid) << c.name;
    EXPECT_EQ(r->detected_type.value_or(""), "jpg") << c.name;
    // The scan's own confidence is the base, with 10 for a whole header and 5 off for carving. The
    // label chosen below knows only the two upper bands, so it expects a score of at least 70,
    // which means a confidence of 65 or more.
    const int score = std::min(100, int(e.confidence) + 10 - 5);
    EXPECT_EQ(r->repairability, score) << c.name;
    EXPECT_EQ(r->verdict, std::string(score >= 90 ? "可修復率極高 " : "可修復率良好 ") +
                              std::to_string(score) + "% — 標頭特徵完整；由特徵碼雕刻，檔案長度為估算值")
        << c.name;
  }
}

}  // namespace
}  // namespace velmora
