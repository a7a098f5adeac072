/*
 * Judges a ZIP archive from both ends: by the version and method in its first header, and by the
 * end record that closes it. read_zip_end works back from that record to where the directory and
 * the archive begin, as offsets into the buffer. zip_members_named takes the resulting ZipEnd,
 * finds the directory in the buffer or reads it back, and lists the device offsets of the members
 * it names.
 */
#include "scan/formats/zip.h"

#include <algorithm>
#include <cstring>

#include "scan/carver.h"
#include "scan/file_fields.h"

namespace velmora {

using namespace file_fields;

StartVerdict zip_start_check(const StartBytes& b, uint64_t) {
  const std::span<const std::byte> f = b.head;
  if (f.size() < 10) return {StartVerdict::More, 4, 6};
  // The version needed to extract (its low byte: 1.0 to 6.3) and a compression method the format defines.
  const uint32_t version = u8(f.data() + 4), method = le16(f.data() + 8);
  return {version <= 63 && (method <= 20 || (method >= 93 && method <= 99)) ? StartVerdict::Yes
                                                                            : StartVerdict::No};
}

bool read_zip_end(const std::byte* data, size_t len, size_t at, ZipEnd& out) {
  if (len < kZipEndSize || at > len - kZipEndSize) return false;
  const std::byte* r = data + at;
  if (le16(r + 4) != le16(r + 6)) return false;  // this disk and the central directory's disk
  out.at = at;
  // The archive comment follows the fixed record, so its length counts toward the extent.
  out.extent = kZipEndSize + le16(r + 20);
  // The 64-bit record and its locator count only when they lie directly before this record.
  if (at >= kZip64LocatorSize + kZip64EndSize) {
    const std::byte* loc = r - kZip64LocatorSize;
    const std::byte* z = loc - kZip64EndSize;
    if (std::memcmp(loc, "\x50\x4B\x06\x07", 4) == 0 && std::memcmp(z, "\x50\x4B\x06\x06", 4) == 0 &&
        le64(z + 4) == kZip64EndSize - 12) {
      // The locator holds the 64-bit record's offset from the archive's start, which its directory ends at.
      const uint64_t z_off = le64(loc + 8);
      const uint64_t cd_end = le64(z + 40) + le64(z + 48);
      const uint64_t z_at = at - kZip64LocatorSize - kZip64EndSize;
      if (z_off != cd_end || z_off > (uint64_t(1) << 62)) return false;
      out.start = int64_t(z_at) - int64_t(z_off);
      out.directory_size = le64(z + 40);
      out.directory = int64_t(z_at) - int64_t(std::min(out.directory_size, z_off));
      return true;
    }
  }
  const uint32_t cd_size = le32(r + 12), cd_off = le32(r + 16);
  // All ones means the value is held in a 64-bit record, and none was accepted above.
  if (cd_size == 0xFFFFFFFFu || cd_off == 0xFFFFFFFFu) return false;
  // Negative when the archive began before the buffer: at 100, with size 60 and offset 500, start
  // is -460 and directory is 40.
  out.start = int64_t(at) - int64_t(uint64_t(cd_off) + cd_size);
  out.directory = int64_t(at) - int64_t(cd_size);
  out.directory_size = cd_size;
  return true;
}

constexpr size_t kZipDirEntrySize = 46;
constexpr size_t kMaxZipMembersNamed = 65536;
void zip_members_named(const std::function<size_t(uint64_t, std::span<std::byte>)>& read_back,
                       const std::byte* data, size_t len, uint64_t base, const ZipEnd& z, uint64_t archive,
                       std::vector<uint64_t>& out) {
  const int64_t dir_at = int64_t(base) + z.directory;  // device offset of the directory
  if (dir_at < int64_t(archive) || z.directory_size > (uint64_t(1) << 30)) return;
  const std::byte* dir = nullptr;
  std::vector<std::byte> back;
  if (z.directory >= 0 && uint64_t(z.directory) + z.directory_size <= len) {
    dir = data + z.directory;
  } else if (read_back && z.directory_size <= SignatureMatcher::kMaxReadBackWindow) {
    back.resize(size_t(z.directory_size));
    // A short read names no members at all.
    if (read_back(uint64_t(dir_at), back) != back.size()) return;
    dir = back.data();
  } else {
    return;
  }
  size_t p = 0;
  const size_t end = size_t(z.directory_size);
  for (size_t n = 0; n < kMaxZipMembersNamed && p + kZipDirEntrySize <= end; ++n) {
    const std::byte* e = dir + p;
    if (std::memcmp(e, "\x50\x4B\x01\x02", 4) != 0) return;
    const uint32_t local = le32(e + 42);
    // Offset 0 is the archive's own start, and all ones is a 64-bit marker; a member must also lie
    // before the directory.
    if (local != 0 && local != 0xFFFFFFFFu && archive + local < uint64_t(dir_at))
      out.push_back(archive + local);
    // Name, extra field and comment follow the fixed part: an 8-byte name alone gives a step of
    // 54.
    p += kZipDirEntrySize + le16(e + 28) + le16(e + 30) + le16(e + 32);
  }
}

}  // namespace velmora
