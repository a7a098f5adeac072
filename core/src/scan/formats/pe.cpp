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

namespace {

constexpr uint64_t kMaxNewHeader = 256ull << 20;
// The COFF header after the signature, and the fixed part of each kind of optional header before its data
// directories.
constexpr size_t kCoffHeader = 20;
constexpr uint32_t kPe32 = 0x10B, kPe32Plus = 0x20B, kRom = 0x107;

bool known_machine(uint32_t m) {
  // i386, R3000, R4000, R10000, WCE MIPS, Alpha, SH3, SH3 DSP, SH4, SH5, ARM, Thumb, ARMv7, AM33, PowerPC,
  // PowerPC FP, IA-64, MIPS16, Alpha64, MIPS FPU, MIPS16 FPU, TriCore, EFI byte code, RISC-V 32/64/128,
  // LoongArch 32/64, AMD64, M32R, ARM64EC, ARM64X, ARM64; 0 for images of any machine.
  static constexpr uint16_t kMachines[] = {
      0x0000, 0x014C, 0x0162, 0x0166, 0x0168, 0x0169, 0x0184, 0x01A2, 0x01A3, 0x01A6, 0x01A8, 0x01C0,
      0x01C2, 0x01C4, 0x01D3, 0x01F0, 0x01F1, 0x0200, 0x0266, 0x0284, 0x0366, 0x0466, 0x0520, 0x0EBC,
      0x5032, 0x5064, 0x5128, 0x6232, 0x6264, 0x8664, 0x9041, 0xA641, 0xA64E, 0xAA64};
  return std::find(std::begin(kMachines), std::end(kMachines), m) != std::end(kMachines);
}

}  // namespace

StartVerdict pe_start_check(const StartBytes& b, uint64_t max_size) {
  const Bytes f = b.head;
  if (!has(f, 0x3C, 4)) return more(0, 0x40);
  const uint64_t at = le32(f, 0x3C);
  if (at < 0x40 || at >= kMaxNewHeader || at + 4 > max_size) return no();
  // The new header, where the bytes from the start reach it, else the piece asked for there.
  const auto piece = [&](uint64_t n) -> const std::byte* {
    if (has(f, at, n)) return f.data() + at;
    if (b.far_at == at && n <= b.far.size()) return b.far.data();
    return nullptr;
  };
  const std::byte* h = piece(4);
  if (!h) return more(at, 4 + kCoffHeader + 2);
  if (std::memcmp(h, "NE", 2) == 0 || std::memcmp(h, "LE", 2) == 0 || std::memcmp(h, "LX", 2) == 0)
    return yes();  // older kinds of executable, which the rule does not size
  if (std::memcmp(h, "PE\0\0", 4) != 0) return no();
  if (!(h = piece(4 + kCoffHeader + 2))) return more(at, 4 + kCoffHeader + 2);
  const std::byte* coff = h + 4;
  const uint32_t sections = le16(coff + 2), optional_size = le16(coff + 16);
  const uint32_t magic = le16(coff + kCoffHeader);
  if (!known_machine(le16(coff)) || (magic != kPe32 && magic != kPe32Plus && magic != kRom)) return no();
  if (magic == kRom) return yes_if(optional_size >= 56);
  // The optional header holds its fixed part and the data directories it counts; the section table follows.
  const size_t fixed = magic == kPe32 ? 96 : 112;
  const uint64_t table = 4 + kCoffHeader + uint64_t(optional_size);
  const uint64_t headers = table + 40ull * sections;
  if (optional_size < fixed || at + headers > max_size) return no();
  if (!(h = piece(headers))) return more(at, headers);
  // The headers and every section's bytes in the file lie inside the row's maximum.
  if (le32(h + 4 + kCoffHeader + 60) > max_size) return no();
  for (uint32_t i = 0; i < sections; ++i) {
    const std::byte* s = h + table + 40 * size_t(i);
    const uint64_t raw = le32(s + 16), raw_at = le32(s + 20);
    if (raw != 0 && raw_at + raw > max_size) return no();
  }
  return yes();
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
