#include "scan/formats/bmp.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

StartVerdict bmp_start_check(const StartBytes& b, uint64_t) {
  const Bytes f = b.head;
  if (!has(f, 10, 4)) return more(0, 14);
  if (le32(f, 6) != 0) return no();  // the two reserved fields
  // The pixel data follows the headers (of 12 bytes at least) and lies inside the file; a size of 0 is left
  // unset by some writers.
  const uint32_t size = le32(f, 2), offset = le32(f, 10);
  if (offset < 14 + 12 || (size != 0 && offset > size)) return no();
  if (!has(f, 14, 4)) return more(14, 4);
  const uint32_t dib = le32(f, 14);
  static constexpr uint32_t kDib[] = {12, 40, 52, 56, 64, 108, 124};
  if (std::find(std::begin(kDib), std::end(kDib), dib) == std::end(kDib)) return no();
  if (offset < 14 + dib || (size != 0 && size < 14 + dib)) return no();
  const size_t planes_at = dib == 12 ? 22 : 26;
  if (!has(f, planes_at, 4)) return more(planes_at, 4);
  if (le16(f, planes_at) != 1) return no();
  static constexpr uint32_t kBits[] = {0, 1, 2, 4, 8, 16, 24, 32, 64};
  return yes_if(std::find(std::begin(kBits), std::end(kBits), le16(f, planes_at + 2)) != std::end(kBits));
}

uint64_t bmp_size(std::span<const std::byte> file, uint64_t max_size) {
  if (file.size() < 6) return 0;
  return within(le32(file.data() + 2), max_size);
}

}  // namespace velmora
