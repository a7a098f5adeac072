// Tables for the Unicode default lower-case mapping, generated from the Unicode Character Database.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::unicode_data {

struct LowerPair {
  uint32_t code;
  uint32_t lower;
};
struct LowerMulti {
  uint32_t code;
  uint32_t count;
  uint32_t lower[3];
};
struct CodeRange {
  uint32_t first;
  uint32_t last;
};

// Sorted by code; code points below 0x80 are handled by the ASCII path and are not listed.
extern const LowerPair kLowerSingle[];
extern const size_t kLowerSingleCount;
extern const LowerMulti kLowerMulti[];
extern const size_t kLowerMultiCount;
// Sorted, non-overlapping ranges of the Cased and Case_Ignorable properties.
extern const CodeRange kCased[];
extern const size_t kCasedCount;
extern const CodeRange kCaseIgnorable[];
extern const size_t kCaseIgnorableCount;

}  // namespace velmora::unicode_data
