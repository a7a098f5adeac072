#include "scan/formats/sevenzip.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

// The major version.
// Major version 0. A start header whose CRC does not hold leaves the archive to the cap: its six-byte
// signature alone does not come by chance.
StartVerdict sevenzip_start_check(const StartBytes& b, uint64_t) {
  if (!has(b.head, 6, 1)) return more(6, 1);
  return yes_if(u8(b.head, 6) == 0);
}

std::optional<SevenZipEnd> sevenzip_end(std::span<const std::byte> file) {
  if (!has(file, 0, 32) || u8(file, 6) != 0 || crc32(file, 12, 20) != le32(file, 8)) return std::nullopt;
  const uint64_t offset = le64(file, 12), size = le64(file, 20);
  if (offset > (uint64_t(1) << 62) || size > (uint64_t(1) << 62)) return std::nullopt;
  return SevenZipEnd{32 + offset, size, le32(file, 28)};
}

uint64_t sevenzip_size(std::span<const std::byte> file, uint64_t max_size) {
  if (!has(file, 0, 32) || u8(file, 6) != 0) return 0;
  if (crc32(file, 12, 20) != le32(file, 8)) return 0;
  const uint64_t offset = le64(file, 12), size = le64(file, 20);
  if (offset > max_size || size > max_size) return 0;
  return within(32 + offset + size, max_size);
}

}  // namespace velmora
