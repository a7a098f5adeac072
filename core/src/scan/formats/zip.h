// ZIP archives and Office packages: to the end-of-central-directory record.
// Footer reach: docx 128 MiB, documents are text with pictures, a few MB, large ones tens of MB; zip
// 4 GiB, an archive without the 64-bit extension records has 32-bit offsets, so its end record lies within
// 4 GiB of its start; only larger archives, rare outside backups, are cut to the cap.
#pragma once

#include <functional>
#include <vector>

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kDocx = {R::FooterOrCap,
                                         "docx",
                                         "Word 文件",
                                         "\x50\x4B\x03\x04\x14\x00\x06\x00"sv,
                                         0,
                                         "\x50\x4B\x05\x06"sv,
                                         22,
                                         256 * MiB,
                                         C::Document,
                                         false,
                                         128 * MiB};
inline constexpr SignatureEntry kZip = {
    R::FooterOrCap, "zip", "ZIP 壓縮檔", "\x50\x4B\x03\x04"sv, 0, "\x50\x4B\x05\x06"sv, 22, 8 * GiB,
    C::Archive,     false, 4 * GiB};
}  // namespace signature_rows

inline constexpr std::string_view kZipEnd = "\x50\x4B\x05\x06";
constexpr size_t kZipEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;

// Rows whose footer is the ZIP end-of-central-directory record, which names its own archive.
inline bool ends_with_zip_end(const SignatureEntry& e) {
  return e.size_rule == SizeRule::FooterOrCap && e.footer == kZipEnd;
}

// An end-of-central-directory record read at range position `at`: where the archive it closes begins (a
// range position, negative before the range) and the bytes the file has from the record on (its comment
// included).
struct ZipEnd {
  int64_t start = 0;
  size_t at = 0;
  uint64_t extent = 0;
  int64_t directory = 0;        // range position of the central directory
  uint64_t directory_size = 0;  // its bytes
};

// Reads the end record at data[at]: its archive begins where its central directory's offset and size, counted
// back from the record, put it; with the 64-bit records (directly before it, in view) it is counted from
// those. False when the record is cut by the range, belongs to a multi-disk set, or names no start.
bool read_zip_end(const std::byte* data, size_t len, size_t at, ZipEnd& out);

// The members an archive's central directory names, as device offsets of their local headers: the archive
// at device offset `archive` ends with the end record `z` of data[0, len), whose first byte lies at device
// offset `base`. A directory that begins before the bytes in view is read back from the disk when the pass
// can. The archive's own first header (offset 0) is the archive. Appended to `out`.
void zip_members_named(const std::function<size_t(uint64_t, std::span<std::byte>)>& read_back,
                       const std::byte* data, size_t len, uint64_t base, const ZipEnd& z, uint64_t archive,
                       std::vector<uint64_t>& out);

// An Office package is a ZIP archive whose first member names its type: the package wins over the archive.
// A local header's version needed to extract and its compression method are ones the format defines.
StartVerdict zip_start_check(const StartBytes& f, uint64_t);

inline constexpr FormatRow kDocxFormat{
    .key = "docx", .signature = signature_rows::kDocx, .start_check = zip_start_check, .tried_before = "zip"};

inline constexpr FormatRow kZipFormat{"zip", signature_rows::kZip, zip_start_check};

}  // namespace velmora
