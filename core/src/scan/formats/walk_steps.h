// What the formats' size walks share: the results a step gives and the bound on structures read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "scan/walks.h"
#include "util/crc32.h"

namespace velmora::walk_steps {

inline WalkResult need(uint64_t at, uint32_t n) { return {WalkResult::Need, at, n}; }
inline WalkResult fail() { return {}; }
inline WalkResult done(const Walk& w, uint64_t end) {
  if (end <= w.start || end > w.limit) return fail();
  return {WalkResult::Done, end, 0};
}

// Structures read by one walk at most: a file that claims more is no file the rule can size.
constexpr uint32_t kMaxSteps = 1u << 24;

inline uint32_t crc32_of(const std::byte* p, size_t n) { return crc32(std::span<const std::byte>(p, n)); }

}  // namespace velmora::walk_steps
