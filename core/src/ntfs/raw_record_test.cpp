#include "ntfs/raw_record.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora {
namespace {

// A 1,024-byte record at device offset `at` of a 4 KiB stretch of disk: a "FILE" header whose update
// sequence array at `usa` (0x30, or 0x2A in the short header of NTFS 3.0 and Linux's ntfs3) saves the two
// bytes of each block's tail, the tails holding the number 0x0007, and a file of the byte pattern i & 0xFF
// from record offset 0x100 to 0x300 (crossing the tail at 0x1FE).
struct Disk {
  static constexpr uint64_t kAt = 1024;
  std::vector<std::byte> bytes = std::vector<std::byte>(4096, std::byte{0x11});
  std::vector<std::byte> original;  // the file as written
  explicit Disk(uint8_t usa = 0x30) {
    std::byte* r = bytes.data() + kAt;
    std::memcpy(r, "FILE", 4);
    r[4] = std::byte{usa}, r[5] = std::byte{0};  // array offset
    r[6] = std::byte{3}, r[7] = std::byte{0};    // one number and two saved pairs
    r[28] = std::byte{0x00}, r[29] = std::byte{0x04}, r[30] = r[31] = std::byte{0};  // 1,024 bytes allocated
    for (size_t i = 0; i < 0x200; ++i) original.push_back(std::byte(i & 0xFF));
    std::memcpy(r + 0x100, original.data(), original.size());
    r[usa] = std::byte{7}, r[usa + 1] = std::byte{0};
    for (size_t k = 1; k <= 2; ++k) {
      r[usa + 2 * k] = r[k * 512 - 2];
      r[usa + 1 + 2 * k] = r[k * 512 - 1];
      r[k * 512 - 2] = std::byte{7};
      r[k * 512 - 1] = std::byte{0};
    }
  }
  std::vector<std::byte> read(uint64_t from, uint64_t n, const RawRecordHost& h) const {
    std::vector<std::byte> out(bytes.begin() + from, bytes.begin() + from + n);
    h.apply(out, from);
    return out;
  }
};

TEST(RawRecordHost, AFileInARecordGetsItsTailsBackOrSaysWhyNot) {
  using S = RawRecordHost::State;
  struct Case {
    const char* name;
    void (*damage)(Disk&);
    uint64_t start, size;
    S state;
    const char* reason;
  } cases[] = {
      {"whole in its record", [](Disk&) {}, 0x100, 0x200, S::Fixed, ""},
      {"in a record with the short header", [](Disk& d) { d = Disk(0x2A); }, 0x100, 0x200, S::Fixed, ""},
      {"crossing the record's end", [](Disk&) {}, 0x100, 0x400, S::Unfixable, kRecordCrossed},
      {"a torn block", [](Disk& d) { d.bytes[Disk::kAt + 1022] = std::byte{9}; }, 0x100, 0x200, S::Unfixable,
       kRecordTorn},
      {"an array past its block",
       [](Disk& d) { d.bytes[Disk::kAt + 4] = std::byte{0xFE}, d.bytes[Disk::kAt + 5] = std::byte{0x01}; },
       0x100, 0x200, S::Unfixable, kRecordArrayUnreadable},
      {"no header", [](Disk& d) { d.bytes[Disk::kAt] = std::byte{'X'}; }, 0x100, 0x200, S::None, ""},
      {"after the record", [](Disk&) {}, 0x500, 0x10, S::None, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Disk d;
    c.damage(d);
    const uint64_t start = Disk::kAt + c.start;
    const uint64_t from = raw_record_window_start(start);
    const uint64_t n = std::min<uint64_t>(raw_record_window_length(start), d.bytes.size() - from);
    const RawRecordHost h = raw_record_host(std::span(d.bytes).subspan(from, n), from, start, c.size);
    EXPECT_EQ(h.state, c.state);
    EXPECT_EQ(h.reason, c.reason);
    if (c.state == S::Fixed) {
      EXPECT_EQ(h.record_start, Disk::kAt);
      EXPECT_EQ(h.record_size, 1024u);
      EXPECT_EQ(d.read(start, c.size, h), d.original);
    }
  }
}

TEST(RawRecordFixups, TheCarverSeesWholeRecordsAsWritten) {
  Disk d;
  std::vector<std::byte> out;
  ASSERT_TRUE(undo_raw_record_fixups(d.bytes, 0, out));
  EXPECT_TRUE(std::equal(d.original.begin(), d.original.end(), out.begin() + Disk::kAt + 0x100));
  // The record cut by the buffer's end, a torn record and a buffer at another alignment are left alone.
  std::vector<std::byte> none;
  EXPECT_FALSE(undo_raw_record_fixups(std::span(d.bytes).first(Disk::kAt + 1000), 0, none));
  EXPECT_FALSE(undo_raw_record_fixups(d.bytes, 256, none));
  d.bytes[Disk::kAt + 510] = std::byte{1};
  EXPECT_FALSE(undo_raw_record_fixups(d.bytes, 0, none));
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace velmora
