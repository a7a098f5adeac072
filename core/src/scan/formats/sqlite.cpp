/*
 * Sizes a carved database from two big-endian header fields, without reading any page.
 */
#include "scan/formats/sqlite.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

uint64_t sqlite_size(std::span<const std::byte> file, uint64_t max_size) {
  if (file.size() < 32) return 0;
  uint64_t page = be16(file.data() + 16);
  // The 16-bit field cannot hold 65536, so a stored 1 stands for it.
  if (page == 1) page = 65536;
  return within(page * be32(file.data() + 28), max_size);
}

}  // namespace velmora
