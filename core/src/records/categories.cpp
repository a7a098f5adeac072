/*
 * Maps a file-name extension to its category and holds the display labels. At compile time the
 * rows of kExtensions are packed into integers and grouped into one bucket per length. A lookup
 * turns away lengths that have no bucket, packs its argument the same way and scans the single
 * bucket of that length. The table is constant, so a lookup needs no set-up call and no lock.
 */
#include "records/categories.h"

#include <cstdint>

namespace velmora {

// The order must follow the FileCategory numbers, because category_label indexes here without a
// range check.
const std::array<std::string_view, kCategoryCount> CATEGORY_LABELS = {"圖片",   "影片",   "音訊", "文件",
                                                                      "壓縮檔", "資料庫", "程式", "其他"};

namespace {

using C = FileCategory;

struct ExtRow {
  const char* ext;
  FileCategory category;
};

// Every known extension with its category. No extension appears twice.
constexpr ExtRow kExtensions[] = {
    {"jpg", C::Image},        {"jpeg", C::Image},     {"png", C::Image},      {"gif", C::Image},
    {"bmp", C::Image},        {"tif", C::Image},      {"tiff", C::Image},     {"webp", C::Image},
    {"heic", C::Image},       {"heif", C::Image},     {"svg", C::Image},      {"ico", C::Image},
    {"psd", C::Image},        {"raw", C::Image},      {"cr2", C::Image},      {"cr3", C::Image},
    {"nef", C::Image},        {"arw", C::Image},      {"dng", C::Image},      {"orf", C::Image},
    {"mp4", C::Video},        {"mov", C::Video},      {"avi", C::Video},      {"mkv", C::Video},
    {"wmv", C::Video},        {"flv", C::Video},      {"webm", C::Video},     {"m4v", C::Video},
    {"mpg", C::Video},        {"mpeg", C::Video},     {"3gp", C::Video},      {"ts", C::Video},
    {"vob", C::Video},        {"mp3", C::Audio},      {"wav", C::Audio},      {"flac", C::Audio},
    {"aac", C::Audio},        {"ogg", C::Audio},      {"m4a", C::Audio},      {"wma", C::Audio},
    {"opus", C::Audio},       {"aiff", C::Audio},     {"mid", C::Audio},      {"pdf", C::Document},
    {"doc", C::Document},     {"docx", C::Document},  {"xls", C::Document},   {"xlsx", C::Document},
    {"ppt", C::Document},     {"pptx", C::Document},  {"txt", C::Document},   {"rtf", C::Document},
    {"odt", C::Document},     {"ods", C::Document},   {"odp", C::Document},   {"csv", C::Document},
    {"md", C::Document},      {"html", C::Document},  {"htm", C::Document},   {"xml", C::Document},
    {"epub", C::Document},    {"pages", C::Document}, {"key", C::Document},   {"zip", C::Archive},
    {"rar", C::Archive},      {"7z", C::Archive},     {"tar", C::Archive},    {"gz", C::Archive},
    {"bz2", C::Archive},      {"xz", C::Archive},     {"iso", C::Archive},    {"cab", C::Archive},
    {"dmg", C::Archive},      {"zst", C::Archive},    {"db", C::Database},    {"sqlite", C::Database},
    {"sqlite3", C::Database}, {"mdb", C::Database},   {"accdb", C::Database}, {"pst", C::Database},
    {"ost", C::Database},     {"mdf", C::Database},   {"ldf", C::Database},   {"bak", C::Database},
    {"exe", C::Executable},   {"dll", C::Executable}, {"sys", C::Executable}, {"msi", C::Executable},
    {"bat", C::Executable},   {"cmd", C::Executable}, {"ps1", C::Executable}, {"com", C::Executable},
    {"scr", C::Executable},   {"ocx", C::Executable},
};

// A one-letter extension added to kExtensions would be stored but never found while this stays at
// 2.
constexpr size_t kMinLen = 2;
// Set by "sqlite3"; a uint64_t key has room for 8 bytes at most. A longer extension in kExtensions
// would index past the table in build_table, which fails the build because kTable is constexpr.
constexpr size_t kMaxLen = 7;

// An extension packed into one integer (bytes in order, zero-padded), so a lookup is one length
// dispatch and a few integer compares.
constexpr uint64_t pack(std::string_view s) {
  uint64_t v = 0;
  // The uint8_t cast keeps a byte of 0x80 or more from sign-extending over the higher ones. "7z"
  // gives 0x37 | 0x7A << 8 = 0x7A37.
  for (size_t i = 0; i < s.size(); ++i) v |= uint64_t(uint8_t(s[i])) << (8 * i);
  return v;
}

constexpr size_t cstr_len(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n;
}

struct PackedRow {
  uint64_t key = 0;
  FileCategory category = C::Other;
};

// Each bucket has room for all rows, so no mix of lengths can overflow one.
constexpr size_t kRowCount = sizeof(kExtensions) / sizeof(kExtensions[0]);

struct LengthTable {
  // rows[len] holds the packed keys of every extension of that length.
  std::array<std::array<PackedRow, kRowCount>, kMaxLen + 1> rows{};
  std::array<size_t, kMaxLen + 1> count{};
};

constexpr LengthTable build_table() {
  LengthTable t{};
  for (const auto& r : kExtensions) {
    size_t n = cstr_len(r.ext);
    // The count is also the next free slot: "jpg" goes to rows[3][0], "jpeg" to rows[4][0], "png"
    // to rows[3][1].
    t.rows[n][t.count[n]++] = PackedRow{pack(std::string_view(r.ext, n)), r.category};
  }
  return t;
}

constexpr LengthTable kTable = build_table();

}  // namespace

FileCategory category_from_extension(std::string_view ext) {
  const size_t n = ext.size();
  // Must precede pack and the table index, which both need a bounded length; an empty extension
  // ends here too.
  if (n < kMinLen || n > kMaxLen) return C::Other;
  const uint64_t key = pack(ext);
  // Choosing by length keeps zero padding unambiguous: "jp" plus a zero byte packs like "jp" but
  // is compared with three-byte extensions only.
  const auto& rows = kTable.rows[n];
  for (size_t i = 0; i < kTable.count[n]; ++i)
    if (rows[i].key == key) return rows[i].category;
  return C::Other;
}

}  // namespace velmora
