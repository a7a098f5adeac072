/*
 * Confirms an ASF start by the second half of its 16-byte GUID, then steps through the header's
 * child objects to the one that states the file's length. A size of 0 means the bytes in view gave
 * no usable length.
 */
#include "scan/formats/asf.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

// The rest of the ASF header object's GUID.
StartVerdict asf_start_check(const StartBytes& b, uint64_t) {
  static constexpr std::string_view kRest("\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 8);
  const Bytes f = b.head;
  for (size_t i = 0; i < kRest.size(); ++i) {
    // A wrong byte rejects before more are asked for: with 10 bytes in hand, bytes 8 and 9 are
    // judged, then 6 more requested from 10.
    if (!has(f, 8 + i, 1)) return more(8 + i, kRest.size() - i);
    if (u8(f, 8 + i) != uint8_t(kRest[i])) return no();
  }
  return yes();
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
    // The size counts the object's own 24-byte GUID and size field; a 0 would leave the walk
    // standing still.
    if (size < 24) return 0;
    if (equal(file, size_t(at), kFileProperties)) {
      // The flags read below end at byte 92.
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

}  // namespace velmora
