/*
 * Measures, cuts, pads and parses console text. The functions that walk characters do so through
 * decode_at, which moves forward by at least one byte, so their loops end on ill-formed input too
 * and a bad byte counts as one character. Two measures live side by side: fit_width works in
 * display columns, the pad functions in characters. parse_selection builds on trim and
 * parse_single_number and drops parts it cannot read instead of failing.
 */
#include "bin/cli/text.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "bin/cli/wide_table.h"
#include "util/utf.h"

namespace velmora::cli {
namespace {

// Lies above U+10FFFF, so it cannot collide with a decoded character.
constexpr char32_t kInvalid = 0xFFFFFFFF;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026, one column

struct Decoded {
  char32_t cp;  // kInvalid for a byte that does not begin a well-formed sequence
  size_t len;
};

// One character at `pos`; an ill-formed sequence yields kInvalid for its first byte only.
Decoded decode_at(std::string_view s, size_t pos) {
  char32_t cp;
  const size_t len = decode_utf8(s, pos, cp);
  // decode_utf8 reports failure as length 0 and cp is then not read. Turning 0 into 1 is what
  // keeps the callers' loops moving.
  return len == 0 ? Decoded{kInvalid, 1} : Decoded{cp, len};
}

}  // namespace

unsigned char_width(char32_t c) {
  // Finds the first range that starts after c, so only the range just before it can contain c.
  // This relies on the table being sorted and disjoint.
  const auto it = std::upper_bound(WIDE_RANGES.begin(), WIDE_RANGES.end(), c,
                                   [](char32_t v, const WideRange& r) { return v < r.first; });
  if (it == WIDE_RANGES.begin()) return 1;
  return c <= std::prev(it)->last ? 2 : 1;
}

uint64_t display_width(std::string_view text) {
  uint64_t width = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    width += d.cp == kInvalid ? 1 : char_width(d.cp);
    pos += d.len;
  }
  return width;
}

std::string fit_width(std::string_view text, uint64_t width) {
  const bool cut = display_width(text) > width;
  // A cut text gives up one column for the ellipsis; width 0 is handled apart because width - 1
  // would wrap. For three wide characters at width 4 the bound is 3: one character uses 2, the
  // next would reach 4, so the ellipsis makes 3 and one space fills the fourth column.
  const uint64_t bound = cut ? (width == 0 ? 0 : width - 1) : width;
  std::string out;
  out.reserve(text.size() + 8);
  uint64_t used = 0;
  for (size_t pos = 0; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    const unsigned w = d.cp == kInvalid ? 1 : char_width(d.cp);
    if (used + w > bound) break;
    // A byte that is not UTF-8 is shown as the replacement character, so every line printed stays UTF-8.
    out += d.cp == kInvalid ? kReplacement : text.substr(pos, d.len);
    used += w;
    pos += d.len;
  }
  // A width of 0 has no room even for the ellipsis.
  if (cut && width > 0) {
    out += kEllipsis;
    ++used;
  }
  if (used < width) out.append(width - used, ' ');
  return out;
}

std::string printable(std::string_view text) { return visible_text(text); }

// The result is a view into the caller's bytes and must not outlive them. Text of white space
// alone gives an empty view, and an ill-formed byte counts as content, so it is kept.
std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    if (d.cp == kInvalid || !is_unicode_white_space(d.cp)) break;
    begin += d.len;
  }
  // Scan forward, remembering where the last non-space character ended.
  size_t end = begin;
  for (size_t pos = begin; pos < text.size();) {
    const Decoded d = decode_at(text, pos);
    pos += d.len;
    if (d.cp == kInvalid || !is_unicode_white_space(d.cp)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::optional<uint64_t> parse_single_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(ch - '0');
    // Tested before multiplying, so value never wraps. After 1844674407370955161 a digit 5 passes,
    // since (UINT64_MAX - 5) / 10 is that same number, while a digit 6 lowers the limit by one and
    // is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::vector<uint64_t> parse_selection(std::string_view text, uint64_t maximum) {
  std::vector<uint64_t> out;
  std::unordered_set<uint64_t> seen;
  const auto add = [&](uint64_t k) {
    // The range test comes first, so k - 1 cannot wrap for 0; the set drops repeats while the
    // vector keeps the order of first mention.
    if (k >= 1 && k <= maximum && seen.insert(k - 1).second) out.push_back(k - 1);
  };
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view part = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (part.empty()) continue;
    // Splits at the first dash, so "-1-3" has an empty left end and "1-2-3" a right end of "2-3";
    // both are skipped.
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) {
      if (const auto k = parse_single_number(part)) add(*k);
      continue;
    }
    const auto a = parse_single_number(trim(part.substr(0, dash)));
    const auto b = parse_single_number(trim(part.substr(dash + 1)));
    if (!a || !b) continue;
    // Only the numbers inside 1..maximum can contribute, so a range with huge ends costs no more.
    const uint64_t lo = std::max<uint64_t>(std::min(*a, *b), 1);
    // Ends typed backwards are swapped: "5-3" runs from 3 to 5. If both ends exceed the maximum,
    // lo ends up above hi and the loop does not run.
    const uint64_t hi = std::min(std::max(*a, *b), maximum);
    for (uint64_t k = lo; k <= hi && k != 0; ++k) {
      add(k);
      // Leaves before ++k could wrap to 0 when hi is the largest 64-bit value.
      if (k == UINT64_MAX) break;
    }
  }
  return out;
}

std::string_view fmt_file_origin(FileOrigin origin) { return origin == FileOrigin::Mft ? "Mft" : "Carved"; }

std::string_view fmt_health(SmartHealth health) {
  switch (health) {
    case SmartHealth::Good:
      return "Good";
    case SmartHealth::Warning:
      return "Warning";
    case SmartHealth::Critical:
      return "Critical";
    case SmartHealth::Unsupported:
      break;
  }
  // Also reached by a value outside the enumeration.
  return "Unsupported";
}

std::string fmt_disk_list(std::span<const uint32_t> disks) {
  std::string out = "[";
  for (size_t i = 0; i < disks.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(disks[i]);
  }
  return out + "]";
}

uint64_t char_count(std::string_view text) {
  uint64_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) pos += decode_at(text, pos).len;
  return n;
}

std::string pad_left(std::string_view text, uint64_t width) {
  const uint64_t n = char_count(text);
  std::string out;
  if (n < width) out.append(width - n, ' ');
  out += text;
  return out;
}

std::string pad_right(std::string_view text, uint64_t width) {
  std::string out(text);
  const uint64_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string fixed1(double value, uint64_t width) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return pad_left(buf, width);
}

namespace {

// A size of exactly 1.0 marks plain bytes, which in_unit prints without a decimal.
struct Unit {
  double size;
  const char* name;
};

// The console's size unit for `total`: the one format_size_console would write it in.
Unit unit_of(uint64_t total) {
  static constexpr Unit kUnits[] = {
      {1024.0, "KB"}, {1048576.0, "MB"}, {1073741824.0, "GB"}, {1099511627776.0, "TB"}};
  if (total < 1024) return {1.0, "B"};
  size_t u = 0;
  while (u + 1 < std::size(kUnits) && static_cast<double>(total) / kUnits[u].size >= 1024.0) ++u;
  return kUnits[u];
}

std::string in_unit(double value, const Unit& unit) {
  char buf[64];
  std::snprintf(buf, sizeof buf, unit.size == 1.0 ? "%.0f" : "%.1f", value / unit.size);
  return buf;
}

}  // namespace

std::string amount_of(uint64_t done, uint64_t total) {
  const Unit unit = unit_of(total);
  return in_unit(static_cast<double>(done), unit) + " / " + in_unit(static_cast<double>(total), unit) + " " +
         unit.name;
}

std::string rate_like(double bytes_per_second, uint64_t total) {
  const Unit unit = unit_of(total);
  return in_unit(std::max(bytes_per_second, 0.0), unit) + " " + unit.name + "/s";
}

std::string time_left_text(bool known, uint64_t seconds) { return known ? hms_text(seconds) : "--:--:--"; }

}  // namespace velmora::cli
