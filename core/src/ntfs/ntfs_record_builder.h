// Builds master-file-table records byte by byte, as NTFS lays them out, for the parser's tests and benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ntfs/ntfs_runs.h"
#include "util/le_bytes.h"

namespace velmora::ntfs {

// Seconds since 1970 to NTFS time.
inline uint64_t unix_to_ntfs_time(int64_t seconds) {
  // The sum is taken signed before the cast, so dates before 1970 work back to 1601, where the
  // result is 0. Zero seconds gives 116,444,736,000,000,000 ticks of 100 ns.
  return static_cast<uint64_t>(seconds + 11'644'473'600) * 10'000'000;
}

// A run list as NTFS encodes it: minimal length and signed offset fields, a zero header at the end.
inline std::vector<std::byte> encode_runs(const std::vector<DataRun>& runs) {
  std::vector<std::byte> out;
  int64_t previous = 0;
  // Bytes needed for a cluster count. A count of 0 still takes one byte, because n starts at 1.
  auto width_unsigned = [](uint64_t v) {
    size_t n = 1;
    while (n < 8 && (v >> (8 * n)) != 0) ++n;
    return n;
  };
  // The offset is read back sign-extended, so its top bit must agree with the sign: 127 fits one
  // byte, but 200 needs two, as 0xC8 alone would read as -56.
  auto width_signed = [](int64_t v) {
    size_t n = 1;
    while (n < 8) {
      const int64_t lo = -(int64_t{1} << (8 * n - 1));
      const int64_t hi = (int64_t{1} << (8 * n - 1)) - 1;
      if (v >= lo && v <= hi) break;
      ++n;
    }
    return n;
  };
  for (const DataRun& r : runs) {
    const size_t l = width_unsigned(r.count);
    // Offsets are relative to the last allocated run. Runs of 4 clusters at 1000 and 2 at 2000
    // both have a delta of 1000 (0x03E8) and encode as 21 04 E8 03, 21 02 E8 03, 00.
    const int64_t delta = r.allocated() ? static_cast<int64_t>(r.cluster) - previous : 0;
    // A run without clusters gets no offset bytes at all; that absence is what marks a hole in the
    // list.
    const size_t o = r.allocated() ? width_signed(delta) : 0;
    out.push_back(static_cast<std::byte>((o << 4) | l));
    for (size_t i = 0; i < l; ++i) out.push_back(static_cast<std::byte>(r.count >> (8 * i)));
    for (size_t i = 0; i < o; ++i)
      out.push_back(static_cast<std::byte>(static_cast<uint64_t>(delta) >> (8 * i)));
    // A hole leaves the base alone, so the next allocated run is measured from the one before the
    // hole.
    if (r.allocated()) previous = static_cast<int64_t>(r.cluster);
  }
  out.push_back(std::byte{0});
  return out;
}

// Collects header fields and finished attributes through chained calls, then lays them out in
// build(). Attributes keep the order of the calls and are not sorted by type, so tests can place
// pieces out of order or repeat one. build() changes no member and can be called again on the same
// builder.
class MftRecordBuilder {
 public:
  // The update sequence guards every 512 bytes of the record, whatever the sector size of the volume.
  explicit MftRecordBuilder(uint32_t record_number, uint32_t record_size = 1024)
      : number_(record_number), size_(record_size) {}

  MftRecordBuilder& in_use(bool v) {
    in_use_ = v;
    return *this;
  }
  MftRecordBuilder& directory(bool v) {
    directory_ = v;
    return *this;
  }
  // Takes the whole file reference: the record number in the low 48 bits and the base's sequence
  // number in the top 16.
  MftRecordBuilder& base_record(uint64_t v) {
    base_ = v;
    return *this;
  }
  MftRecordBuilder& sequence(uint16_t v) {
    sequence_ = v;
    return *this;
  }
  // The header of NTFS 3.0 and of some other writers: the update sequence array at 0x2A, where the record's
  // own number would begin, and no number.
  MftRecordBuilder& short_header(bool v) {
    short_header_ = v;
    return *this;
  }

  // The record's change and access times are `modified` unless an access time is given.
  MftRecordBuilder& standard_information(uint64_t created, uint64_t modified, uint64_t accessed = 0) {
    std::vector<std::byte> v(72);
    put64(v, 0, created);
    put64(v, 8, modified);
    put64(v, 16, modified);
    // Zero stands for "not given", so an access time of 0 cannot be asked for.
    put64(v, 24, accessed != 0 ? accessed : modified);
    return resident(0x10, v);
  }

  MftRecordBuilder& file_name(uint64_t parent, const std::u16string& name, uint8_t name_space = 1,
                              uint16_t parent_sequence = 1) {
    std::vector<std::byte> v(66 + 2 * name.size());
    put64(v, 0, parent | (uint64_t{parent_sequence} << 48));
    // The length is one byte and counts UTF-16 units, so a name may have at most 255 of them and a
    // surrogate pair counts as two.
    v[64] = static_cast<std::byte>(name.size());
    v[65] = static_cast<std::byte>(name_space);
    for (size_t i = 0; i < name.size(); ++i) put16(v, 66 + 2 * i, name[i]);
    return resident(0x30, v);
  }

  MftRecordBuilder& resident_data(const std::vector<std::byte>& data, const std::u16string& stream = u"",
                                  uint16_t flags = 0) {
    return resident(0x80, data, stream, flags);
  }

  // The allocated size is the data size unless given.
  MftRecordBuilder& nonresident_data(const std::vector<DataRun>& runs, uint64_t data_size, uint16_t flags = 0,
                                     const std::u16string& stream = u"", uint64_t first_vcn = 0,
                                     std::optional<uint64_t> allocated_size = std::nullopt) {
    const auto list = encode_runs(runs);
    const size_t name_at = 64;
    const size_t runs_at = align8(name_at + 2 * stream.size());
    std::vector<std::byte> a(align8(runs_at + list.size()));
    put32(a, 0, 0x80);
    put32(a, 4, static_cast<uint32_t>(a.size()));
    a[8] = std::byte{1};
    a[9] = static_cast<std::byte>(stream.size());
    put16(a, 10, static_cast<uint16_t>(name_at));
    put16(a, 12, flags);
    put64(a, 16, first_vcn);
    // The last VCN is inclusive: runs of 4 and 2 clusters from VCN 0 end at 5. With no runs
    // nothing is subtracted, which keeps a first VCN of 0 from wrapping.
    put64(a, 24, first_vcn + run_clusters(runs) - (runs.empty() ? 0 : 1));
    put16(a, 32, static_cast<uint16_t>(runs_at));
    put64(a, 40, allocated_size.value_or(data_size));
    put64(a, 48, data_size);
    put64(a, 56, data_size);
    for (size_t i = 0; i < stream.size(); ++i) put16(a, name_at + 2 * i, stream[i]);
    std::copy(list.begin(), list.end(), a.begin() + static_cast<std::ptrdiff_t>(runs_at));
    attrs_.insert(attrs_.end(), a.begin(), a.end());
    return *this;
  }

  // Adds a list of 32 zero bytes, enough to show that the attribute is present. For real entries,
  // pass their bytes to resident() with type 0x20.
  MftRecordBuilder& attribute_list() {
    std::vector<std::byte> v(32);
    return resident(0x20, v);
  }

  // Any attribute bytes as they stand (for damaged layouts).
  MftRecordBuilder& raw(const std::vector<std::byte>& attribute) {
    attrs_.insert(attrs_.end(), attribute.begin(), attribute.end());
    return *this;
  }

  MftRecordBuilder& resident(uint32_t type, const std::vector<std::byte>& value,
                             const std::u16string& stream = u"", uint16_t flags = 0) {
    const size_t name_at = 24;
    // The name comes before the value, which starts on a multiple of 8: a three-unit name ends at
    // 30, so the value begins at 32.
    const size_t value_at = align8(name_at + 2 * stream.size());
    std::vector<std::byte> a(align8(value_at + value.size()));
    put32(a, 0, type);
    put32(a, 4, static_cast<uint32_t>(a.size()));
    a[9] = static_cast<std::byte>(stream.size());
    put16(a, 10, static_cast<uint16_t>(name_at));
    put16(a, 12, flags);
    // The exact length, without the padding: five bytes of unnamed data make a 32-byte attribute
    // whose value length is still 5.
    put32(a, 16, static_cast<uint32_t>(value.size()));
    put16(a, 20, static_cast<uint16_t>(value_at));
    for (size_t i = 0; i < stream.size(); ++i) put16(a, name_at + 2 * i, stream[i]);
    std::copy(value.begin(), value.end(), a.begin() + static_cast<std::ptrdiff_t>(value_at));
    attrs_.insert(attrs_.end(), a.begin(), a.end());
    return *this;
  }

  // The record as it lies on the disk: fix-ups applied (the tail of every 512 bytes holds the update sequence
  // number).
  std::vector<std::byte> build() const {
    std::vector<std::byte> r(size_);
    // One entry for the sequence number and one per 512 bytes: 3 for a 1,024-byte record, 9 for
    // 4,096.
    const uint16_t usa_count = static_cast<uint16_t>(size_ / 512 + 1);
    const size_t usa_at = short_header_ ? 0x2A : 0x30;
    // For 1,024 bytes the array ends at 54 under the long header, so attributes start at 56; under
    // the short one it ends at 48 and they start right there.
    const size_t first = align8(usa_at + 2 * usa_count);
    put32(r, 0, 0x454C4946);  // "FILE"
    put16(r, 4, static_cast<uint16_t>(usa_at));
    put16(r, 6, usa_count);
    put16(r, 16, sequence_);
    put16(r, 18, 1);  // link count
    put16(r, 20, static_cast<uint16_t>(first));
    put16(r, 22, static_cast<uint16_t>((in_use_ ? 1 : 0) | (directory_ ? 2 : 0)));
    // The 8 bytes cover the end marker and the four bytes after it. The total must fit the record,
    // which leaves 960 bytes of attributes in a 1,024-byte record with the long header.
    const size_t used = first + attrs_.size() + 8;
    put32(r, 24, static_cast<uint32_t>(used));
    put32(r, 28, size_);
    put64(r, 32, base_);
    // Under the short header, offset 44 is the array's first saved pair, so a number has no place
    // there.
    if (!short_header_) put32(r, 44, number_);
    std::copy(attrs_.begin(), attrs_.end(), r.begin() + static_cast<std::ptrdiff_t>(first));
    put32(r, first + attrs_.size(), 0xFFFFFFFF);
    const uint16_t usn = 0x0007;
    put16(r, usa_at, usn);
    // This has to come after everything else is written, since it saves whatever bytes lie at each
    // tail (510, 1022 and so on) before the sequence number replaces them.
    for (size_t i = 1; i < usa_count; ++i) {
      const size_t tail = i * 512 - 2;
      r[usa_at + 2 * i] = r[tail];
      r[usa_at + 2 * i + 1] = r[tail + 1];
      put16(r, tail, usn);
    }
    return r;
  }

  // Public so that tests can assemble raw attributes and patch built records with the same
  // little-endian writers.
  static void put16(std::vector<std::byte>& b, size_t at, uint16_t v) { put_le16(b, at, v); }
  static void put32(std::vector<std::byte>& b, size_t at, uint32_t v) { put_le32(b, at, v); }
  static void put64(std::vector<std::byte>& b, size_t at, uint64_t v) { put_le64(b, at, v); }

 private:
  static size_t align8(size_t v) { return (v + 7) & ~size_t{7}; }

  uint32_t number_;
  uint32_t size_;
  bool in_use_ = true;
  bool directory_ = false;
  uint64_t base_ = 0;
  uint16_t sequence_ = 1;
  bool short_header_ = false;
  // Complete attributes back to back, without the end marker, which build() adds.
  std::vector<std::byte> attrs_;
};

}  // namespace velmora::ntfs
