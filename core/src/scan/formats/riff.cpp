/*
 * Takes a RIFF file's size from the length field in its header, once the opening tag is known.
 */
#include "scan/formats/riff.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

StartVerdict riff_start_check(const StartBytes& b, uint64_t) {
  if (!has(b.head, 0, 4)) return more(0, 4);
  return yes_if(equal(b.head, 0, "RIFF") || equal(b.head, 0, "RIFX") || equal(b.head, 0, "RF64"));
}

uint64_t riff_size(std::span<const std::byte> file, uint64_t max_size) {
  if (file.size() < 8) return 0;
  // Widened before the 8 is added, so a length near 2^32 cannot wrap.
  return within(uint64_t(le32(file.data() + 4)) + 8, max_size);
}

}  // namespace velmora
