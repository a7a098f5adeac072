#include "scan/size_rules.h"

#include "scan/formats/registry.h"

namespace velmora {

bool start_may_be_file(size_t row, std::span<const std::byte> file) {
  if (row >= kSignatureCount) return true;
  const FormatRow& f = FORMAT_ROWS[row];
  return !f.start_check || f.start_check(file, f.signature.max_size);
}

bool row_has_start_check(size_t row) { return row < kSignatureCount && FORMAT_ROWS[row].start_check; }

uint64_t header_rule_size(SizeRule rule, std::span<const std::byte> file, uint64_t max_size) {
  const FormatRow* f = format_of_rule(rule);
  return f && f->start_size ? f->start_size(file, max_size) : 0;
}

}  // namespace velmora
