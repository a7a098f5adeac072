/*
 * Packs the identity of a lock's holder into a fixed block of bytes and unpacks it again. Packing
 * fills the fields first and seals them with a checksum last; unpacking gives nothing unless
 * magic, checksum and name length all hold. Numbers keep the machine's own byte order.
 */
#include "platform/job_table.h"

#include <cstring>

#include "platform/lock_mark.h"

namespace velmora::platform {

namespace {

constexpr uint64_t kMarkMagic = 0x4b434f4c4d4c4556ull;  // "VELMLOCK"
// The magic, the process id and the name's length, the start time, the id set, the name, a checksum.
constexpr size_t kNameAt = 32, kSumAt = JobTable::kHolderBytes - 8, kNameMost = kSumAt - kNameAt;

uint64_t fnv1a(const std::byte* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint8_t>(p[i])) * 0x100000001b3ull;
  return h;
}

template <class T>
void put(LockMark& m, size_t at, T v) {
  // The width written is that of T, so an argument's type decides how many bytes the field takes.
  std::memcpy(m.data() + at, &v, sizeof v);
}
template <class T>
T got(const LockMark& m, size_t at) {
  T v{};
  std::memcpy(&v, m.data() + at, sizeof v);
  return v;
}

}  // namespace

LockMark lock_mark_of(const ProcessMark& mark, const std::string& program) {
  LockMark m{};
  // At most 88 bytes fit (120 - 32); a longer name is cut, not refused.
  const std::string name = program.substr(0, kNameMost);
  put(m, 0, kMarkMagic);
  put(m, 8, mark.pid);
  put(m, 12, static_cast<uint32_t>(name.size()));
  put(m, 16, mark.started);
  put(m, 24, mark.space);
  std::memcpy(m.data() + kNameAt, name.data(), name.size());
  // Covers bytes 0 to 119, the zeros after a short name included, so nothing before it may change
  // afterwards.
  put(m, kSumAt, fnv1a(m.data(), kSumAt));
  return m;
}

std::optional<LockHolder> lock_holder_of(const LockMark& m) {
  if (got<uint64_t>(m, 0) != kMarkMagic || got<uint64_t>(m, kSumAt) != fnv1a(m.data(), kSumAt))
    return std::nullopt;
  const auto length = got<uint32_t>(m, 12);
  // Keeps the name's read below from running into the checksum or past the block.
  if (length > kNameMost) return std::nullopt;
  LockHolder h;
  h.mark = {got<uint32_t>(m, 8), got<uint64_t>(m, 16), got<uint64_t>(m, 24)};
  h.program.assign(reinterpret_cast<const char*>(m.data() + kNameAt), length);
  return h;
}

std::string program_name() {
  auto exe = module_path();
  if (!exe) return "velmora";
  std::string name = *exe;
  if (const size_t cut = name.find_last_of("\\/"); cut != std::string::npos) name.erase(0, cut + 1);
  // Only the last extension goes: "a.b.exe" gives "a.b", while ".tool" stays whole.
  if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.erase(dot);
  return name.empty() ? "velmora" : name;
}

}  // namespace velmora::platform
