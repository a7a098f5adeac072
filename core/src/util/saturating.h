// Conversions of computed figures (speeds, times left) into counters.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora {

// Doubles that do not fit a u64 saturate; negative ones and NaN become 0.
inline uint64_t to_u64_saturating(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace velmora
