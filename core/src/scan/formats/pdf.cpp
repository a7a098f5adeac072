/*
 * Parses backwards from a footer to the offset its "startxref" gives, and separately tests whether
 * a position begins a cross-reference section; neither keeps state.
 */
#include "scan/formats/pdf.h"

#include <cstring>

namespace velmora {

PdfEnd read_pdf_end(const std::byte* data, size_t at) {
  PdfEnd out;
  out.at = at;
  const size_t floor = at > kPdfMarkReach ? at - kPdfMarkReach : 0;
  size_t i = at;
  while (i > floor && pdf_space(data[i - 1])) --i;
  if (i == at) return out;
  const size_t digits_end = i;
  while (i > floor && pdf_digit(data[i - 1])) --i;
  // At most 18 digits, so the value stays below 10^18 and cannot overflow 64 bits.
  if (i == digits_end || digits_end - i > 18) return out;
  const size_t digits = i;
  while (i > floor && pdf_space(data[i - 1])) --i;
  // Without the floor + 9 test the compare could read before the data's first byte.
  if (i == digits || i < floor + 9 || std::memcmp(data + i - 9, "startxref", 9) != 0) return out;
  uint64_t x = 0;
  for (size_t k = digits; k < digits_end; ++k) x = x * 10 + (uint8_t(data[k]) - '0');
  out.mark = i - 9;
  out.xref = x;
  return out;
}

bool pdf_xref_at(const std::byte* data, size_t at, size_t end) {
  for (size_t k = 0; k < 4 && at < end && pdf_space(data[at]); ++k) ++at;
  if (end - at >= 4 && std::memcmp(data + at, "xref", 4) == 0) return true;
  // Two rounds: for "12 0 obj", "12" and its space, then "0" and its space.
  for (int part = 0; part < 2; ++part) {
    const size_t from = at;
    while (at < end && at - from < 10 && pdf_digit(data[at])) ++at;
    if (at == from) return false;
    const size_t gap = at;
    while (at < end && at - gap < 4 && pdf_space(data[at])) ++at;
    if (at == gap) return false;
  }
  return end - at >= 3 && std::memcmp(data + at, "obj", 3) == 0;
}

}  // namespace velmora
