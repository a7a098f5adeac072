#include "scan/walks.h"

#include <array>
#include <cstring>

#include "scan/formats/registry.h"

namespace velmora {

bool walk_reads_every_byte(SizeRule rule) {
  const FormatRow* f = format_of_rule(rule);
  return f && f->walk_reads_every_byte;
}

bool WalkView::get(uint64_t pos, size_t n, std::byte* out) const {
  if (const std::byte* p = ptr(pos, n)) {
    std::memcpy(out, p, n);
    return true;
  }
  for (size_t i = 0; i < n; ++i) {
    const uint64_t q = pos + i;
    if (q >= at && q - at < len)
      out[i] = d[q - at];
    else if (q >= carry_at && q - carry_at < carry_len)
      out[i] = carry[q - carry_at];
    else
      return false;
  }
  return true;
}

bool walk_hit_possible(SizeRule rule, std::span<const std::byte> f) {
  const FormatRow* row = format_of_rule(rule);
  if (!row) return true;
  // The row's start check over the same bytes; what lies past them the walk judges itself.
  if (row->start_check && row->start_check(StartBytes{f}, row->signature.max_size).kind == StartVerdict::No)
    return false;
  return !row->walk_check || row->walk_check(f);
}

Walk walk_begin(SizeRule rule, uint64_t start, uint64_t limit) {
  Walk w;
  w.rule = rule;
  w.start = start;
  w.limit = limit;
  w.pos = start;
  const FormatRow* f = format_of_rule(rule);
  w.confirmed = !(f && f->walk_confirms);
  return w;
}

WalkResult walk_run(Walk& w, const WalkView& v) {
  if (!w.checked) {
    // The fixed bytes are judged whole, whatever buffer cuts them, so that a hit is dropped or kept the same
    // in any order of buffers. TIFF's first directory count is judged by the walk itself.
    std::array<std::byte, kWalkCheckBytes> b{};
    if (!v.get(w.start, b.size(), b.data())) return {WalkResult::Need, w.start, uint32_t(b.size())};
    if (!walk_hit_possible(w.rule, b)) return {WalkResult::Drop, w.start, 0};
    w.checked = true;
  }
  const FormatRow* f = format_of_rule(w.rule);
  return f && f->walk ? f->walk(w, v) : WalkResult{};
}

}  // namespace velmora
