// Counters that stop at the top of their range instead of wrapping into a small number, and conversions of
// computed figures (speeds, times left) into counters.
#pragma once

#include <cstdint>
#include <limits>

namespace velmora {

inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
  return a != 0 && b > std::numeric_limits<uint64_t>::max() / a ? std::numeric_limits<uint64_t>::max()
                                                                : a * b;
}

// Doubles that do not fit a u64 saturate; negative ones and NaN become 0.
inline uint64_t to_u64_saturating(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace velmora
