/*
 * Judges a candidate file's first bytes by looking up its row or size rule in the format registry
 * and calling that format's own functions. The start check's verdict decides whether to keep a
 * hit, and confirmation adds a walk over the same bytes where the rule has one. No state is kept
 * between calls.
 */
#include "scan/size_rules.h"

#include "scan/formats/registry.h"
#include "scan/walks.h"

namespace velmora {

StartVerdict start_verdict(size_t row, const StartBytes& file) {
  if (row >= kSignatureCount) return {};
  const FormatRow& f = FORMAT_ROWS[row];
  return f.start_check ? f.start_check(file, f.signature.max_size) : StartVerdict{};
}

bool start_may_be_file(size_t row, std::span<const std::byte> file) {
  // More passes too, so a file cut short by its buffer is kept.
  return start_verdict(row, StartBytes{file}).kind != StartVerdict::No;
}

StartConfirmation confirm_start(size_t row, std::span<const std::byte> file) {
  if (row >= kSignatureCount) return StartConfirmation::Undecided;
  const StartVerdict v = start_verdict(row, StartBytes{file});
  if (v.kind == StartVerdict::No) return StartConfirmation::Broken;
  // A walk rule goes on despite More, since its walk may still break or confirm the file.
  if (v.kind == StartVerdict::More && !is_walk_rule(SIGNATURE_TABLE[row].size_rule))
    return StartConfirmation::Undecided;
  const SignatureEntry& e = SIGNATURE_TABLE[row];
  if (!is_walk_rule(e.size_rule) || (e.size_rule == SizeRule::GzipStream && !gzip_walk_available()))
    return StartConfirmation::Confirmed;
  Walk w = walk_begin(e.size_rule, 0, e.max_size);
  const WalkResult r = walk_run(w, WalkView{0, nullptr, 0, 0, file.data(), file.size()});
  // Drop overrides an earlier confirmation. Need only means the bytes ran out, so unconfirmed it
  // stays undecided, while any other unconfirmed stop is a break.
  if (r.kind == WalkResult::Drop || (r.kind != WalkResult::Need && !w.confirmed))
    return StartConfirmation::Broken;
  return w.confirmed ? StartConfirmation::Confirmed : StartConfirmation::Undecided;
}

bool row_has_start_check(size_t row) { return row < kSignatureCount && FORMAT_ROWS[row].start_check; }

uint64_t header_rule_size(SizeRule rule, std::span<const std::byte> file, uint64_t max_size) {
  const FormatRow* f = format_of_rule(rule);
  return f && f->start_size ? f->start_size(file, max_size) : 0;
}

}  // namespace velmora
