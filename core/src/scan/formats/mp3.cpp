#include "scan/formats/mp3.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

// An ID3v2 tag header: versions 2 to 4, no flag the version leaves undefined, syncsafe size bytes.
bool mp3_start_check(std::span<const std::byte> f, uint64_t) {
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

}  // namespace velmora
