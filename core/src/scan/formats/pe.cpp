#include "scan/formats/pe.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

// The new header an executable's `e_lfanew` points at lies after the DOS header, below the 256 MiB that
// Windows' loader accepts there (and inside the row's maximum), and begins with the signature of a PE, NE,
// LE or LX executable.
constexpr uint64_t kMaxNewHeader = 256ull << 20;
bool pe_start_check(std::span<const std::byte> f, uint64_t max_size) {
  if (!has(f, 0x3C, 4)) return true;
  const uint64_t at = le32(f, 0x3C);
  if (at < 0x40 || at >= kMaxNewHeader || at + 4 > max_size) return false;
  if (!has(f, at, 4)) return true;
  return equal(f, size_t(at), std::string_view("PE\0\0", 4)) || equal(f, size_t(at), "NE") ||
         equal(f, size_t(at), "LE") || equal(f, size_t(at), "LX");
}

std::optional<PeLayout> pe_layout(std::span<const std::byte> file) {
  if (!has(file, 0x3C, 4)) return std::nullopt;
  const uint64_t pe = le32(file, 0x3C);
  if (pe < 0x40 || !has(file, pe, 24) || !equal(file, size_t(pe), std::string_view("PE\0\0", 4)))
    return std::nullopt;
  const size_t coff = size_t(pe) + 4;
  const uint32_t sections = le16(file, coff + 2);
  const uint64_t symbols_at = le32(file, coff + 8), symbols = le32(file, coff + 12);
  const uint32_t optional_size = le16(file, coff + 16);
  const size_t opt = coff + 20;
  if (!has(file, opt, 2)) return std::nullopt;
  const uint32_t magic = le16(file, opt);
  if (magic != 0x10B && magic != 0x20B) return std::nullopt;
  const size_t dirs_at = opt + (magic == 0x10B ? 96 : 112);
  if (optional_size < 64 || !has(file, opt, optional_size)) return std::nullopt;
  PeLayout l;
  l.end = le32(file, opt + 60);  // the size of the headers
  const size_t table = opt + optional_size;
  if (!has(file, table, 40ull * sections)) return std::nullopt;
  for (uint32_t i = 0; i < sections; ++i) {
    const size_t s = table + 40 * size_t(i);
    const uint64_t raw = le32(file, s + 16), at = le32(file, s + 20);
    if (raw != 0 && at != 0) l.end = std::max(l.end, at + raw);
  }
  // The COFF symbol table and the string table after it, which images linked with symbols keep.
  if (symbols_at != 0 && symbols != 0) l.strings = symbols_at + 18 * symbols;
  // The certificate table: its "address" in the data directory is a file offset.
  const size_t count_at = dirs_at - 4;
  if (count_at + 4 <= opt + optional_size && le32(file, count_at) > 4 &&
      dirs_at + 5 * 8 <= opt + optional_size) {
    const uint64_t at = le32(file, dirs_at + 32), size = le32(file, dirs_at + 36);
    if (size != 0) l.end = std::max(l.end, at + size);
  }
  return l;
}

uint64_t pe_length(const PeLayout& l, uint32_t strings_length, uint64_t max_size) {
  uint64_t end = l.end;
  if (l.strings != 0) end = std::max(end, l.strings + std::max<uint32_t>(strings_length, 4));
  return within(end, max_size);
}

uint64_t pe_size(std::span<const std::byte> file, uint64_t max_size) {
  const auto l = pe_layout(file);
  if (!l) return 0;
  if (l->strings == 0) return pe_length(*l, 0, max_size);
  if (!has(file, l->strings, 4)) return 0;
  return pe_length(*l, le32(file, size_t(l->strings)), max_size);
}

std::optional<WalkResult> pe_strings_begin(Walk& w, std::span<const std::byte> head) {
  const auto l = pe_layout(head);
  if (!l || l->strings + 4 <= head.size() || l->strings >= w.limit - w.start) return std::nullopt;
  w.phase = kPeStringTable;
  w.end = l->end;
  w.a = w.start + l->strings;
  return WalkResult{WalkResult::Need, w.a, 4};
}

WalkResult pe_strings_run(Walk& w, const WalkView& v) {
  std::array<std::byte, 4> n;
  if (!v.get(w.a, 4, n.data())) return {WalkResult::Need, w.a, 4};
  const PeLayout l{w.end, w.a - w.start};
  if (const uint64_t size = pe_length(l, le32(n.data()), w.limit - w.start); size != 0)
    return {WalkResult::Done, w.start + size, 0};
  return {};
}

}  // namespace velmora
