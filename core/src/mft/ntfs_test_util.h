// Shared by the NTFS tests: SHA-256 of test data, machine descriptions for one disk image, and the NTFS
// fixture images made by tests/fixtures/make_ntfs_image.py.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "disk/physical_disks.h"
#include "mft/ntfs_volume.h"
#include "ntfs/ntfs_record.h"
#include "records/records.h"
#include "test_support.h"
#include "util/le_bytes.h"

namespace velmora::ntfs_test {

inline std::string sha256_hex(std::span<const std::byte> data) {
  static constexpr uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> m(data.size());
  for (size_t i = 0; i < data.size(); ++i) m[i] = std::to_integer<uint8_t>(data[i]);
  const uint64_t bits = uint64_t{data.size()} * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < m.size(); block += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (uint32_t{m[block + 4 * i]} << 24) | (uint32_t{m[block + 4 * i + 1]} << 16) |
             (uint32_t{m[block + 4 * i + 2]} << 8) | m[block + 4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string out;
  char buf[9];
  for (uint32_t v : h) {
    std::snprintf(buf, sizeof buf, "%08x", v);
    out += buf;
  }
  return out;
}

// The digest of text held as bytes (a file's contents read into a string).
inline std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
}

// Writes a machine description naming `image` as disk 0, with optional fault entries (JSON objects) and
// the disk's logical sector size.
inline std::filesystem::path write_machine(const std::filesystem::path& dir,
                                           const std::filesystem::path& image,
                                           const std::vector<std::string>& faults = {},
                                           uint32_t logical_sector = 512) {
  std::string f;
  for (const auto& one : faults) f += (f.empty() ? "" : ",") + one;
  const auto path = dir / "machine.json";
  std::ofstream(path) << R"({"disks": [{"image": ")" << image.string() << R"(", "logical_sector": )"
                      << logical_sector << R"(, "faults": [)" << f << R"(]}], "volumes": []})";
  return path;
}

struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  std::optional<std::string> sha256;
  bool deleted = false;
  std::optional<int64_t> mtime;
  std::optional<int64_t> crtime;
  std::optional<bool> resident;
  bool fragmented = false;
  bool attribute_list = false;
  bool optional = false;
  bool compressed = false;
};

struct NtfsFixture {
  std::filesystem::path disk;
  uint64_t partition_offset = 0;
  uint64_t partition_bytes = 0;
  uint32_t sector = 512;  // of the volume, and the logical sector of the disk it stands for
  std::vector<ManifestFile> files;
};

// A fixture image, made once per build folder (again when the script changes) into the fixture folder's
// `name`, by the script with `options`. Nothing when the tools it needs are missing; `error` tells why it
// could not be made otherwise.
inline std::optional<NtfsFixture> ntfs_fixture(std::string& error, const std::string& name = "ntfs-basic",
                                               const std::string& options = "") {
#ifdef _WIN32
  error = "the NTFS fixture is made on Linux only";
  return std::nullopt;
#else
  namespace fs = std::filesystem;
  if (std::system("command -v mkntfs >/dev/null 2>&1 && command -v ntfs-3g >/dev/null 2>&1 && "
                  "command -v sfdisk >/dev/null 2>&1 && test -e /dev/fuse") != 0) {
    error = "mkntfs, ntfs-3g, sfdisk or /dev/fuse is missing";
    return std::nullopt;
  }
  const fs::path script = test::source_dir() / "tests/fixtures/make_ntfs_image.py";
  const fs::path dir = test::fixture_dir() / name;
  const fs::path manifest = dir / "manifest.tsv";
  std::error_code ec;
  auto stale = [&] {
    std::error_code e;
    return !fs::exists(manifest, e) || fs::last_write_time(script, e) > fs::last_write_time(manifest, e);
  };
  if (stale()) {
    // Made beside the final folder and renamed into place, so that test processes running at once never see
    // half an image.
    fs::create_directories(test::fixture_dir(), ec);
    const fs::path work = test::fixture_dir() / (name + ".tmp" + std::to_string(std::random_device{}()));
    fs::remove_all(work, ec);
    const std::string cmd = "python3 '" + script.string() + "' " + options + " '" + work.string() + "' >'" +
                            work.string() + ".log' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      std::ifstream log(work.string() + ".log");
      std::stringstream s;
      s << log.rdbuf();
      error = "make_ntfs_image.py failed: " + s.str();
      return std::nullopt;
    }
    fs::remove(work.string() + ".log", ec);
    if (stale()) {  // else another test process has just put a fresh image in place
      fs::remove_all(dir, ec);
      fs::rename(work, dir, ec);
    }
    if (ec && !fs::exists(manifest)) {
      error = "cannot move the fixture into place: " + ec.message();
      return std::nullopt;
    }
    fs::remove_all(work, ec);
  }
  NtfsFixture fx;
  fx.disk = dir / "disk.img";
  std::ifstream info(dir / "info.tsv");
  info >> fx.partition_offset >> fx.partition_bytes;
  if (uint32_t sector = 0; info >> sector && sector != 0) fx.sector = sector;
  std::ifstream in(manifest);
  std::string line;
  auto field = [](std::istringstream& s) {
    std::string v;
    std::getline(s, v, '\t');
    return v;
  };
  while (std::getline(in, line)) {
    std::istringstream s(line);
    ManifestFile m;
    m.path = field(s);
    m.size = std::stoull(field(s));
    if (auto v = field(s); v != "-") m.sha256 = v;
    m.deleted = field(s) == "1";
    if (auto v = field(s); v != "-") m.mtime = std::stoll(v);
    if (auto v = field(s); v != "-") m.crtime = std::stoll(v);
    if (auto v = field(s); v != "-") m.resident = v == "1";
    m.fragmented = field(s) == "1";
    m.attribute_list = field(s) == "1";
    m.optional = field(s) == "1";
    m.compressed = field(s) == "1";
    fx.files.push_back(std::move(m));
  }
  if (fx.files.empty() || fx.partition_bytes == 0) {
    error = "the fixture's manifest is empty";
    return std::nullopt;
  }
  return fx;
#endif
}

inline std::optional<NtfsFixture> ntfs_basic_fixture(std::string& error) { return ntfs_fixture(error); }

// One fixture image per suite: opened through a machine description that names it as disk 0.
template <std::optional<NtfsFixture> (*Load)(std::string&)>
class NtfsImageOf : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    std::string error;
    fixture_ = Load(error);
    error_ = error;
  }

  void SetUp() override {
    if (!fixture_) {
      if (error_.find("failed") != std::string::npos || error_.find("cannot") != std::string::npos) {
        FAIL() << error_;
      }
      GTEST_SKIP() << error_;
    }
    machine_ = std::make_unique<test::MachineScope>(machine_for(fixture_->disk));
  }

  std::filesystem::path machine_for(const std::filesystem::path& image,
                                    const std::vector<std::string>& faults = {}) {
    return write_machine(dir_.path(), image, faults, fixture_->sector);
  }

  // Opens disk 0 of the current machine description and the volume on it.
  void open() {
    auto src = open_disk_source(0);
    ASSERT_TRUE(src) << src.error().display();
    source_.emplace(std::move(*src));
    auto v = open_ntfs_volume(*source_, fixture_->partition_offset);
    ASSERT_TRUE(v) << v.error().display();
    volume_ = std::move(*v);
  }

  MftFileRecord record_of(const FileEntry& e) {
    auto r = read_mft_record(volume_, *e.mft_record);
    EXPECT_TRUE(r && r->has_value()) << e.path;
    return r && r->has_value() ? std::move(**r) : MftFileRecord{};
  }

  static inline std::optional<NtfsFixture> fixture_;
  static inline std::string error_;
  test::TempDir dir_;
  std::unique_ptr<test::MachineScope> machine_;
  std::optional<DiskSource> source_;
  NtfsVolume volume_;
};

// An MBR disk whose volume holds files that NTFS keeps compressed, beside one plain file.
inline std::optional<NtfsFixture> ntfs_compressed_fixture(std::string& error) {
  return ntfs_fixture(error, "ntfs-compressed", "--compressed");
}

// An MBR disk whose volume holds a tree 70 folders deep and the folders lvl0\\lvl1, each with a file.
inline std::optional<NtfsFixture> ntfs_deep_fixture(std::string& error) {
  return ntfs_fixture(error, "ntfs-deep", "--deep");
}

// A whole volume of 4,096-byte sectors (and so 4,096-byte records) on a disk of 4,096-byte sectors.
inline std::optional<NtfsFixture> ntfs_4k_fixture(std::string& error) {
  return ntfs_fixture(error, "ntfs-4k", "--sector 4096");
}

// The tab-separated columns of one line of `fls -l`: "r/r 79-128-2:", the path, four times, the size, uid,
// gid.
inline std::vector<std::string> fls_columns(const std::string& line) {
  std::vector<std::string> cols;
  for (size_t at = 0, tab; at <= line.size(); at = tab + 1) {
    tab = line.find('\t', at);
    if (tab == std::string::npos) tab = line.size();
    cols.push_back(line.substr(at, tab - at));
  }
  return cols;
}

// Bytes of a disk image.
inline std::vector<std::byte> image_bytes(const std::filesystem::path& image, uint64_t offset,
                                          size_t length) {
  std::vector<std::byte> out(length);
  std::ifstream in(image, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(length));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// A copy of the image (dir/damaged.img) with some bytes replaced.
inline std::filesystem::path damaged_copy(const std::filesystem::path& dir,
                                          const std::filesystem::path& image, uint64_t at,
                                          std::vector<uint8_t> bytes) {
  namespace fs = std::filesystem;
  const fs::path copy = dir / "damaged.img";
  fs::copy_file(image, copy, fs::copy_options::overwrite_existing);
  std::fstream f(copy, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return copy;
}

// A record's bytes as they lie on the disk, its fix-ups undone so that a test can change any field. Empty
// when the record cannot be taken whole from one run.
struct RawRecord {
  uint64_t disk_offset = 0;
  std::vector<std::byte> bytes;
};

inline RawRecord raw_record(const NtfsVolume& v, const std::filesystem::path& image, uint64_t number) {
  RawRecord r;
  auto place = locate_mft_record(v, number);
  if (!place || !place->allocated || place->contiguous_bytes < v.record_size) return r;
  r.disk_offset = place->disk_offset;
  r.bytes = image_bytes(image, r.disk_offset, v.record_size);
  auto header = parse_record_header(r.bytes);
  if (!header || !apply_fixups(r.bytes, *header)) r.bytes.clear();
  return r;
}

// Where the record's unnamed non-resident data attribute begins; 0 when it has none.
inline size_t data_attribute_at(const std::vector<std::byte>& rec) {
  if (rec.size() < 48) return 0;
  for (size_t p = le16(rec, 20); p + 16 <= rec.size();) {
    const uint32_t type = le32(rec, p);
    if (type == 0xFFFFFFFF || le32(rec, p + 4) < 16) break;
    if (type == 0x80 && rec[p + 8] != std::byte{0} && rec[p + 9] == std::byte{0}) return p;
    p += le32(rec, p + 4);
  }
  return 0;
}

// Makes the header of the data attribute's run number `kept` (from 0) the end of its run list.
inline void end_run_list_after(RawRecord& r, size_t kept) {
  const size_t attr = data_attribute_at(r.bytes);
  if (attr == 0) return;
  size_t at = attr + le16(r.bytes, attr + 32);
  for (size_t k = 0; k < kept && at < r.bytes.size(); ++k) {
    const uint8_t h = std::to_integer<uint8_t>(r.bytes[at]);
    at += 1 + (h & 0x0F) + (h >> 4);
  }
  if (at < r.bytes.size()) r.bytes[at] = std::byte{0};
}

// A copy of the image (dir/damaged.img) with the record written back, its fix-ups in place again.
inline std::filesystem::path with_record(const std::filesystem::path& dir, const std::filesystem::path& image,
                                         RawRecord r) {
  const size_t usa = le16(r.bytes, 4);
  const size_t count = le16(r.bytes, 6);
  for (size_t i = 1; i < count; ++i) {
    std::copy_n(r.bytes.begin() + static_cast<std::ptrdiff_t>(i * 512 - 2), 2,
                r.bytes.begin() + static_cast<std::ptrdiff_t>(usa + 2 * i));
    std::copy_n(r.bytes.begin() + static_cast<std::ptrdiff_t>(usa), 2,
                r.bytes.begin() + static_cast<std::ptrdiff_t>(i * 512 - 2));
  }
  std::vector<uint8_t> raw(r.bytes.size());
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = std::to_integer<uint8_t>(r.bytes[i]);
  return damaged_copy(dir, image, r.disk_offset, raw);
}

}  // namespace velmora::ntfs_test
