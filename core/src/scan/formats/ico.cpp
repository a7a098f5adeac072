/*
 * Judges an icon by the 16-byte directory entries after its 6-byte header, then measures it from
 * them. The size function needs a Yes from the start check first, then walks the whole directory,
 * as the check stops after 16 entries.
 */
#include "scan/formats/ico.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

// The icon directory: at least one image, each of one or no colour planes and a known bit count, with
// its bytes inside the row's maximum and after the directory.
constexpr uint32_t kIcoCheckedEntries = 16;
StartVerdict ico_start_check(const StartBytes& b, uint64_t max_size) {
  const Bytes f = b.head;
  if (!has(f, 4, 2)) return more(4, 2);
  const uint32_t count = le16(f, 4);
  if (count == 0) return no();
  // Three images put the directory's end at 6 + 48 = 54, so an image offset of 53 is refused.
  const uint64_t dir_end = 6 + 16ull * count;
  for (uint32_t i = 0; i < std::min(count, kIcoCheckedEntries); ++i) {
    const size_t e = 6 + 16 * size_t(i);
    if (!has(f, e, 16)) return more(e, 16);
    if (le16(f, e + 4) > 1) return no();
    static constexpr uint32_t kBits[] = {0, 1, 2, 4, 8, 16, 24, 32};
    if (std::find(std::begin(kBits), std::end(kBits), le16(f, e + 6)) == std::end(kBits)) return no();
    const uint64_t size = le32(f, e + 8), offset = le32(f, e + 12);
    // Both are 32-bit fields held in 64 bits, so their sum cannot wrap.
    if (size == 0 || offset < dir_end || offset + size > max_size) return no();
  }
  return yes();
}

uint64_t ico_size(std::span<const std::byte> file, uint64_t max_size) {
  // A verdict that asks for more bytes also gives 0 here.
  if (ico_start_check({file}, max_size).kind != StartVerdict::Yes) return 0;
  const uint32_t count = le16(file, 4);
  if (!has(file, 6, 16ull * count)) return 0;
  uint64_t end = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = 6 + 16 * size_t(i);
    const uint64_t size = le32(file, e + 8), offset = le32(file, e + 12);
    // Entries past the sixteenth get these tests only, not those on planes and bit count.
    if (size == 0 || offset < 6 + 16ull * count) return 0;
    end = std::max(end, offset + size);
  }
  return within(end, max_size);
}

}  // namespace velmora
