// PDF: to the "%%EOF" that ends the file (with its line end).
// Footer reach 256 MiB: scanned books of several hundred pages reach 100 to 200 MB.
#pragma once

#include <cstring>
#include <limits>

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kPdf = {
    R::FooterOrCap, "pdf", "PDF 文件", "\x25\x50\x44\x46\x2D"sv, 0, "\x25\x25\x45\x4F\x46"sv, 5, 512 * MiB,
    C::Document,    true,  256 * MiB};
}  // namespace signature_rows

inline constexpr std::string_view kPdfEnd = "%%EOF";
// A "%%EOF" is read back this far for the "startxref" before it.
constexpr size_t kPdfMarkReach = 256;
constexpr int64_t kNoOwner = std::numeric_limits<int64_t>::min();

// Rows whose footer is a PDF's "%%EOF", which the "startxref" before it ties to its own file.
inline bool ends_with_pdf_end(const SignatureEntry& e) {
  return e.size_rule == SizeRule::FooterOrCap && e.footer == kPdfEnd;
}

inline bool pdf_space(std::byte b) {
  const auto c = uint8_t(b);
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == 0;
}
inline bool pdf_digit(std::byte b) { return uint8_t(b) >= '0' && uint8_t(b) <= '9'; }

// A "%%EOF" at range position `at` and the offset the "startxref" before it gives: where, counted from its
// file's first byte, the cross-reference section of the revision it closes begins (0 when there is none: a
// linearized file's first trailer gives 0 too, which says nothing).
struct PdfEnd {
  size_t at = 0;
  size_t mark = 0;    // position of the "startxref"
  uint64_t xref = 0;  // the offset it gives
  // Range position of a file start of this range whose cross-reference section it points at; such a file
  // owns it, and a file begun before that start cannot end there.
  int64_t owner = kNoOwner;
};

// Reads the "startxref", white space, digits, white space right before the "%%EOF" at data[at].
PdfEnd read_pdf_end(const std::byte* data, size_t at);

// Whether data[at, end) begins a cross-reference section: the "xref" of a table, or the "N G obj" of a
// cross-reference stream. A few white-space bytes before it are let pass, as readers do.
bool pdf_xref_at(const std::byte* data, size_t at, size_t end);

// The choice among the "%%EOF" footers of a window: the last one whose "startxref" points at its file's
// cross-reference section, before the first that belongs to another file; `bounded` when such a foreign
// one came, so that the last footer of the window is not this file's.
struct PdfChoice {
  size_t at = std::numeric_limits<size_t>::max();  // none
  bool matched = false;
  bool bounded = false;
};

inline constexpr FormatRow kPdfFormat{"pdf", signature_rows::kPdf};

}  // namespace velmora
