#include "scan/formats/iso.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

uint64_t iso_size(std::span<const std::byte> d, uint64_t max_size) {
  if (!has(d, 0, 132) || u8(d, 0) != 1 || !equal(d, 1, "CD001") || u8(d, 6) != 1) return 0;
  const uint64_t blocks = le32(d, 80), block = le16(d, 128);
  // Both-endian fields: the two halves agree in a descriptor that was written whole.
  if (blocks != be32(d, 84) || block != be16(d, 130)) return 0;
  if (block != 512 && block != 1024 && block != 2048) return 0;
  const uint64_t size = blocks * block;
  return size >= kIsoHeaderOffset + 2048 ? within(size, max_size) : 0;
}

// The primary volume descriptor lies at the header offset, less its type byte.
uint64_t iso_start_size(std::span<const std::byte> file, uint64_t max_size) {
  return file.size() > kIsoHeaderOffset - 1 ? iso_size(file.subspan(kIsoHeaderOffset - 1), max_size) : 0;
}

}  // namespace velmora
