#include "scan/formats/matroska.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

namespace {

// An EBML variable-length integer at `at`: its length and value; `unknown` when every value bit is set.
struct Vint {
  size_t len = 0;
  uint64_t value = 0;
  bool unknown = false;
};
Vint vint_at(Bytes f, size_t at) {
  if (!has(f, at, 1)) return {};
  const uint32_t b = u8(f, at);
  if (b == 0) return {};
  const size_t len = size_t(std::countl_zero(uint8_t(b))) + 1;
  if (!has(f, at, len)) return {};
  uint64_t v = b & (0xFFu >> len);
  bool all = v == (0xFFu >> len);
  for (size_t i = 1; i < len; ++i) {
    v = v << 8 | u8(f, at + i);
    all = all && u8(f, at + i) == 0xFF;
  }
  return {len, v, all};
}

}  // namespace

// A variable-length integer's first byte is never zero (that would be a length beyond eight bytes).
StartVerdict matroska_start_check(const StartBytes& b, uint64_t) {
  if (!has(b.head, 4, 1)) return more(4, 1);
  return yes_if(u8(b.head, 4) != 0);
}

uint64_t matroska_size(std::span<const std::byte> file, uint64_t max_size) {
  const Vint header = vint_at(file, 4);
  if (header.len == 0 || header.unknown) return 0;
  const uint64_t segment = 4 + header.len + header.value;
  if (!has(file, segment, 4) || !equal(file, size_t(segment), "\x18\x53\x80\x67")) return 0;
  const Vint body = vint_at(file, size_t(segment) + 4);
  if (body.len == 0 || body.unknown || body.value > max_size) return 0;
  return within(segment + 4 + body.len + body.value, max_size);
}

}  // namespace velmora
