#include "scan/size_rules.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#include "scan/file_fields.h"
#include "scan/walks.h"
#include "util/crc32.h"

namespace velmora {

namespace {

using Bytes = std::span<const std::byte>;

// Fields at `at` of bytes the caller has checked are in hand.
uint32_t u8(Bytes b, size_t at) { return file_fields::u8(b.data() + at); }
uint32_t le16(Bytes b, size_t at) { return file_fields::le16(b.data() + at); }
uint32_t le32(Bytes b, size_t at) { return file_fields::le32(b.data() + at); }
uint64_t le64(Bytes b, size_t at) { return file_fields::le64(b.data() + at); }
uint32_t be16(Bytes b, size_t at) { return file_fields::be16(b.data() + at); }
uint32_t be32(Bytes b, size_t at) { return file_fields::be32(b.data() + at); }

// Whether bytes [at, at + n) are in hand; safe against overflow of at + n.
bool has(Bytes b, uint64_t at, uint64_t n) { return at <= b.size() && n <= b.size() - at; }

bool equal(Bytes b, size_t at, std::string_view s) {
  return has(b, at, s.size()) && std::memcmp(b.data() + at, s.data(), s.size()) == 0;
}

uint64_t within(uint64_t size, uint64_t max_size) { return size >= 1 && size <= max_size ? size : 0; }

uint32_t crc32(Bytes b, size_t at, size_t n) { return has(b, at, n) ? velmora::crc32(b.subspan(at, n)) : 0; }

// ---- Structure checks ---------------------------------------------------------------------------------

enum class Check : uint8_t {
  None,
  Jpeg,
  Bmp,
  Ico,
  Id3,
  Exe,
  SevenZip,
  Ole,
  Pst,
  Access,
  Xml,
  Flv,
  Asf,
  Ebml
};

// The marker after a JPEG's start-of-image: a frame, table, application or comment marker (or a fill
// byte), never a reserved code, a restart marker, another start of image or an end of image.
bool jpeg_ok(Bytes f) {
  if (!has(f, 3, 1)) return true;
  const uint32_t m = u8(f, 3);
  return m >= 0xC0 && (m < 0xD0 || m > 0xD9);
}

bool bmp_ok(Bytes f) {
  if (!has(f, 10, 4)) return true;
  if (le32(f, 6) != 0) return false;  // the two reserved fields
  // The pixel data follows the headers (of 12 bytes at least) and lies inside the file; a size of 0 is left
  // unset by some writers.
  const uint32_t size = le32(f, 2), offset = le32(f, 10);
  if (offset < 14 + 12 || (size != 0 && offset > size)) return false;
  if (!has(f, 14, 4)) return true;
  const uint32_t dib = le32(f, 14);
  static constexpr uint32_t kDib[] = {12, 40, 52, 56, 64, 108, 124};
  if (std::find(std::begin(kDib), std::end(kDib), dib) == std::end(kDib)) return false;
  if (offset < 14 + dib || (size != 0 && size < 14 + dib)) return false;
  const size_t planes_at = dib == 12 ? 22 : 26;
  if (!has(f, planes_at, 4)) return true;
  if (le16(f, planes_at) != 1) return false;
  static constexpr uint32_t kBits[] = {0, 1, 2, 4, 8, 16, 24, 32, 64};
  return std::find(std::begin(kBits), std::end(kBits), le16(f, planes_at + 2)) != std::end(kBits);
}

// The icon directory: at least one image, each of one or no colour planes and a known bit count, with
// its bytes inside the row's maximum and after the directory.
constexpr uint32_t kIcoCheckedEntries = 16;
bool ico_ok(Bytes f, uint64_t max_size) {
  if (!has(f, 4, 2)) return true;
  const uint32_t count = le16(f, 4);
  if (count == 0) return false;
  const uint64_t dir_end = 6 + 16ull * count;
  for (uint32_t i = 0; i < std::min(count, kIcoCheckedEntries); ++i) {
    const size_t e = 6 + 16 * size_t(i);
    if (!has(f, e, 16)) return true;
    if (le16(f, e + 4) > 1) return false;
    static constexpr uint32_t kBits[] = {0, 1, 2, 4, 8, 16, 24, 32};
    if (std::find(std::begin(kBits), std::end(kBits), le16(f, e + 6)) == std::end(kBits)) return false;
    const uint64_t size = le32(f, e + 8), offset = le32(f, e + 12);
    if (size == 0 || offset < dir_end || offset + size > max_size) return false;
  }
  return true;
}

// An ID3v2 tag header: versions 2 to 4, no flag the version leaves undefined, syncsafe size bytes.
bool id3_ok(Bytes f) {
  if (!has(f, 3, 1)) return true;
  const uint32_t version = u8(f, 3);
  if (version < 2 || version > 4) return false;
  if (!has(f, 4, 1)) return true;
  if (u8(f, 4) == 0xFF) return false;
  if (!has(f, 5, 1)) return true;
  static constexpr uint32_t kUndefined[] = {0x3F, 0x1F, 0x0F};  // v2.2, v2.3, v2.4
  if ((u8(f, 5) & kUndefined[version - 2]) != 0) return false;
  for (size_t i = 6; i < 10 && has(f, i, 1); ++i)
    if (u8(f, i) & 0x80) return false;
  return true;
}

// The new header an executable's `e_lfanew` points at lies after the DOS header, below the 256 MiB that
// Windows' loader accepts there (and inside the row's maximum), and begins with the signature of a PE, NE,
// LE or LX executable.
constexpr uint64_t kMaxNewHeader = 256ull << 20;
bool exe_ok(Bytes f, uint64_t max_size) {
  if (!has(f, 0x3C, 4)) return true;
  const uint64_t at = le32(f, 0x3C);
  if (at < 0x40 || at >= kMaxNewHeader || at + 4 > max_size) return false;
  if (!has(f, at, 4)) return true;
  return equal(f, size_t(at), std::string_view("PE\0\0", 4)) || equal(f, size_t(at), "NE") ||
         equal(f, size_t(at), "LE") || equal(f, size_t(at), "LX");
}

bool ole_ok(Bytes f) {
  if (!has(f, 28, 2)) return true;
  if (le16(f, 28) != 0xFFFE) return false;  // byte order
  if (!has(f, 30, 2)) return true;
  const uint32_t shift = le16(f, 30);
  if (shift != 9 && shift != 12) return false;
  if (!has(f, 32, 2)) return true;
  return le16(f, 32) == 6;  // mini sector shift
}

// The client magic of a personal folders file ("SM"), an offline folders file ("SO") or an address book.
bool pst_ok(Bytes f) {
  if (!has(f, 8, 2)) return true;
  return equal(f, 8, "SM") || equal(f, 8, "SO") || equal(f, 8, "AB");
}

bool access_ok(Bytes f) {
  if (!has(f, 4, 16)) return true;
  return equal(f, 4, std::string_view("Standard Jet DB\0", 16)) ||
         equal(f, 4, std::string_view("Standard ACE DB\0", 16));
}

// "<?xml" begins the declaration, followed by white space, or a processing instruction such as
// "<?xml-stylesheet".
bool xml_ok(Bytes f) {
  if (!has(f, 5, 1)) return true;
  const uint32_t c = u8(f, 5);
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '-';
}

bool flv_ok(Bytes f) {
  if (!has(f, 4, 1)) return true;
  if ((u8(f, 4) & 0xFA) != 0) return false;  // only the audio and video flags are defined
  if (!has(f, 5, 4)) return true;
  return be32(f, 5) >= 9;
}

// The rest of the ASF header object's GUID.
bool asf_ok(Bytes f) {
  static constexpr std::string_view kRest("\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 8);
  for (size_t i = 0; i < kRest.size(); ++i)
    if (has(f, 8 + i, 1) && u8(f, 8 + i) != uint8_t(kRest[i])) return false;
  return true;
}

// A variable-length integer's first byte is never zero (that would be a length beyond eight bytes).
bool ebml_ok(Bytes f) { return !has(f, 4, 1) || u8(f, 4) != 0; }

const std::array<Check, kSignatureCount>& checks_by_row() {
  static const std::array<Check, kSignatureCount> table = [] {
    std::array<Check, kSignatureCount> t{};
    struct ByExt {
      std::string_view ext;
      Check check;
    };
    static constexpr ByExt kByExt[] = {
        {"jpg", Check::Jpeg},   {"bmp", Check::Bmp},     {"ico", Check::Ico}, {"mp3", Check::Id3},
        {"exe", Check::Exe},    {"7z", Check::SevenZip}, {"doc", Check::Ole}, {"pst", Check::Pst},
        {"mdb", Check::Access}, {"xml", Check::Xml},     {"flv", Check::Flv}, {"wmv", Check::Asf},
        {"mkv", Check::Ebml},
    };
    for (size_t i = 0; i < kSignatureCount; ++i)
      for (const auto& b : kByExt)
        if (SIGNATURE_TABLE[i].ext == b.ext) t[i] = b.check;
    return t;
  }();
  return table;
}

// ---- Size rules ---------------------------------------------------------------------------------------

// An EBML variable-length integer at `at`: its length and value; `unknown` when every value bit is set.
struct Vint {
  size_t len = 0;
  uint64_t value = 0;
  bool unknown = false;
};
Vint vint_at(Bytes f, size_t at) {
  if (!has(f, at, 1)) return {};
  const uint32_t b = u8(f, at);
  if (b == 0) return {};
  const size_t len = size_t(std::countl_zero(uint8_t(b))) + 1;
  if (!has(f, at, len)) return {};
  uint64_t v = b & (0xFFu >> len);
  bool all = v == (0xFFu >> len);
  for (size_t i = 1; i < len; ++i) {
    v = v << 8 | u8(f, at + i);
    all = all && u8(f, at + i) == 0xFF;
  }
  return {len, v, all};
}

}  // namespace

bool start_may_be_file(size_t row, std::span<const std::byte> file) {
  if (row >= kSignatureCount) return true;
  const uint64_t max_size = SIGNATURE_TABLE[row].max_size;
  switch (checks_by_row()[row]) {
    case Check::None:
      return true;
    case Check::Jpeg:
      return jpeg_ok(file);
    case Check::Bmp:
      return bmp_ok(file);
    case Check::Ico:
      return ico_ok(file, max_size);
    case Check::Id3:
      return id3_ok(file);
    case Check::Exe:
      return exe_ok(file, max_size);
    case Check::SevenZip:
      return !has(file, 6, 1) || u8(file, 6) == 0;  // major version
    case Check::Ole:
      return ole_ok(file);
    case Check::Pst:
      return pst_ok(file);
    case Check::Access:
      return access_ok(file);
    case Check::Xml:
      return xml_ok(file);
    case Check::Flv:
      return flv_ok(file);
    case Check::Asf:
      return asf_ok(file);
    case Check::Ebml:
      return ebml_ok(file);
  }
  return true;
}

bool row_has_start_check(size_t row) { return row < kSignatureCount && checks_by_row()[row] != Check::None; }

uint64_t header_rule_size(SizeRule rule, std::span<const std::byte> file, uint64_t max_size) {
  switch (rule) {
    case SizeRule::SevenZipHeader:
      return sevenzip_size(file, max_size);
    case SizeRule::PeSections:
      return pe_size(file, max_size);
    case SizeRule::IsoVolume:
      return file.size() > kIsoHeaderOffset - 1 ? iso_size(file.subspan(kIsoHeaderOffset - 1), max_size) : 0;
    case SizeRule::MatroskaSegment:
      return matroska_size(file, max_size);
    case SizeRule::AsfFileSize:
      return asf_size(file, max_size);
    case SizeRule::PstHeader:
      return pst_size(file, max_size);
    case SizeRule::IcoDirectory:
      return ico_size(file, max_size);
    default:
      return 0;
  }
}

uint64_t sevenzip_size(std::span<const std::byte> file, uint64_t max_size) {
  if (!has(file, 0, 32) || u8(file, 6) != 0) return 0;
  if (crc32(file, 12, 20) != le32(file, 8)) return 0;
  const uint64_t offset = le64(file, 12), size = le64(file, 20);
  if (offset > max_size || size > max_size) return 0;
  return within(32 + offset + size, max_size);
}

std::optional<PeLayout> pe_layout(std::span<const std::byte> file) {
  if (!has(file, 0x3C, 4)) return std::nullopt;
  const uint64_t pe = le32(file, 0x3C);
  if (pe < 0x40 || !has(file, pe, 24) || !equal(file, size_t(pe), std::string_view("PE\0\0", 4)))
    return std::nullopt;
  const size_t coff = size_t(pe) + 4;
  const uint32_t sections = le16(file, coff + 2);
  const uint64_t symbols_at = le32(file, coff + 8), symbols = le32(file, coff + 12);
  const uint32_t optional_size = le16(file, coff + 16);
  const size_t opt = coff + 20;
  if (!has(file, opt, 2)) return std::nullopt;
  const uint32_t magic = le16(file, opt);
  if (magic != 0x10B && magic != 0x20B) return std::nullopt;
  const size_t dirs_at = opt + (magic == 0x10B ? 96 : 112);
  if (optional_size < 64 || !has(file, opt, optional_size)) return std::nullopt;
  PeLayout l;
  l.end = le32(file, opt + 60);  // the size of the headers
  const size_t table = opt + optional_size;
  if (!has(file, table, 40ull * sections)) return std::nullopt;
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t s = table + 40 * size_t(i);
    const uint64_t raw = le32(file, s + 16), at = le32(file, s + 20);
    if (raw != 0 && at != 0) l.end = std::max(l.end, at + raw);
  }
  // The COFF symbol table and the string table after it, which images linked with symbols keep.
  if (symbols_at != 0 && symbols != 0) l.strings = symbols_at + 18 * symbols;
  // The certificate table: its "address" in the data directory is a file offset.
  const size_t count_at = dirs_at - 4;
  if (count_at + 4 <= opt + optional_size && le32(file, count_at) > 4 &&
      dirs_at + 5 * 8 <= opt + optional_size) {
    const uint64_t at = le32(file, dirs_at + 32), size = le32(file, dirs_at + 36);
    if (size != 0) l.end = std::max(l.end, at + size);
  }
  return l;
}

uint64_t pe_length(const PeLayout& l, uint32_t strings_length, uint64_t max_size) {
  uint64_t end = l.end;
  if (l.strings != 0) end = std::max(end, l.strings + std::max<uint32_t>(strings_length, 4));
  return within(end, max_size);
}

uint64_t pe_size(std::span<const std::byte> file, uint64_t max_size) {
  const auto l = pe_layout(file);
  if (!l) return 0;
  if (l->strings == 0) return pe_length(*l, 0, max_size);
  if (!has(file, l->strings, 4)) return 0;
  return pe_length(*l, le32(file, size_t(l->strings)), max_size);
}

uint64_t iso_size(std::span<const std::byte> d, uint64_t max_size) {
  if (!has(d, 0, 132) || u8(d, 0) != 1 || !equal(d, 1, "CD001") || u8(d, 6) != 1) return 0;
  const uint64_t blocks = le32(d, 80), block = le16(d, 128);
  // Both-endian fields: the two halves agree in a descriptor that was written whole.
  if (blocks != be32(d, 84) || block != be16(d, 130)) return 0;
  if (block != 512 && block != 1024 && block != 2048) return 0;
  const uint64_t size = blocks * block;
  return size >= kIsoHeaderOffset + 2048 ? within(size, max_size) : 0;
}

uint64_t matroska_size(std::span<const std::byte> file, uint64_t max_size) {
  const Vint header = vint_at(file, 4);
  if (header.len == 0 || header.unknown) return 0;
  const uint64_t segment = 4 + header.len + header.value;
  if (!has(file, segment, 4) || !equal(file, size_t(segment), "\x18\x53\x80\x67")) return 0;
  const Vint body = vint_at(file, size_t(segment) + 4);
  if (body.len == 0 || body.unknown || body.value > max_size) return 0;
  return within(segment + 4 + body.len + body.value, max_size);
}

uint64_t asf_size(std::span<const std::byte> file, uint64_t max_size) {
  static constexpr std::string_view kFileProperties(
      "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65", 16);
  if (!has(file, 0, 30)) return 0;
  const uint64_t header = le64(file, 16);
  const uint32_t objects = le32(file, 24);
  uint64_t at = 30;
  for (uint32_t i = 0; i < objects && at < header; ++i) {
    if (!has(file, at, 24)) return 0;
    const uint64_t size = le64(file, size_t(at) + 16);
    if (size < 24) return 0;
    if (equal(file, size_t(at), kFileProperties)) {
      if (size < 92 || !has(file, at, 92)) return 0;
      const uint64_t file_size = le64(file, size_t(at) + 40);
      const bool broadcast = (le32(file, size_t(at) + 88) & 1) != 0;  // the file size is then unset
      if (broadcast || file_size < header) return 0;
      return within(file_size, max_size);
    }
    at += size;
  }
  return 0;
}

uint64_t pst_size(std::span<const std::byte> file, uint64_t max_size) {
  if (!has(file, 0, 12) || !pst_ok(file)) return 0;
  const uint32_t version = le16(file, 10);
  uint64_t eof = 0;
  if (version == 14 || version == 15) {
    if (!has(file, 0xA8, 4)) return 0;
    eof = le32(file, 0xA8);
  } else if (version >= 23) {
    if (!has(file, 0xB8, 8)) return 0;
    eof = le64(file, 0xB8);
  }
  return eof >= 512 ? within(eof, max_size) : 0;
}

uint64_t ico_size(std::span<const std::byte> file, uint64_t max_size) {
  if (!has(file, 0, 6) || !ico_ok(file, max_size)) return 0;
  const uint32_t count = le16(file, 4);
  if (!has(file, 6, 16ull * count)) return 0;
  uint64_t end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * size_t(i);
    const uint64_t size = le32(file, e + 8), offset = le32(file, e + 12);
    if (size == 0 || offset < 6 + 16ull * count) return 0;
    end = std::max(end, offset + size);
  }
  return within(end, max_size);
}

}  // namespace velmora
