// Code point ranges a console shows two columns wide (East Asian Wide and Fullwidth), sorted and disjoint.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::cli {

struct WideRange {
  char32_t first;
  char32_t last;
};

extern const std::span<const WideRange> WIDE_RANGES;

}  // namespace velmora::cli
