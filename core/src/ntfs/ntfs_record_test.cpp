#include "ntfs/ntfs_record.h"

#include <gtest/gtest.h>

#include "ntfs/ntfs_record_builder.h"
#include "util/le_bytes.h"

namespace velmora {
namespace {

using ntfs::MftRecordBuilder;
using ntfs::unix_to_ntfs_time;

std::vector<std::byte> text_bytes(std::string_view s) {
  std::vector<std::byte> v;
  for (char c : s) v.push_back(static_cast<std::byte>(c));
  return v;
}

// A record built for place n of a table carries n in its header: parsed as the record of that place.
uint64_t built_place(const std::vector<std::byte>& bytes) { return bytes.size() >= 48 ? le32(bytes, 44) : 0; }

std::optional<MftFileRecord> parse(std::vector<std::byte> bytes) {
  return parse_mft_record(bytes, built_place(bytes));
}

TEST(MftRecord, ParsesAFileRecord) {
  const std::vector<DataRun> runs = {{DataRun::kAllocated, 1000, 4}, {DataRun::kAllocated, 2000, 2}};
  auto rec =
      parse(MftRecordBuilder(42)
                .standard_information(unix_to_ntfs_time(1'600'000'000), unix_to_ntfs_time(1'700'000'000),
                                      unix_to_ntfs_time(1'650'000'000))
                .file_name(5, u"報告 2024.docx")
                .nonresident_data(runs, 23'000, 0, u"", 0, 24'576)
                .build());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "報告 2024.docx");
  EXPECT_EQ(rec->record_number, 42u);
  EXPECT_EQ(rec->parent, 5u);  // the sequence number in the reference's top 16 bits is dropped
  EXPECT_EQ(rec->size, 23'000u);
  EXPECT_EQ(rec->allocated_size, 24'576u);
  EXPECT_EQ(rec->runs, runs);
  EXPECT_FALSE(rec->runs_cut);
  EXPECT_TRUE(rec->data_attribute);
  EXPECT_FALSE(rec->resident_data);
  EXPECT_EQ(rec->created, 1'600'000'000);
  EXPECT_EQ(rec->modified, 1'700'000'000);
  EXPECT_EQ(rec->accessed, 1'650'000'000);
  EXPECT_FALSE(rec->deleted);
  EXPECT_FALSE(rec->is_directory);
  EXPECT_FALSE(rec->compressed || rec->encrypted || rec->has_attribute_list);
  EXPECT_EQ(rec->base_record, 0u);
}

TEST(MftRecord, HeaderFlags) {
  auto dir = parse(MftRecordBuilder(7).directory(true).in_use(false).file_name(5, u"old").build());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->is_directory);
  EXPECT_TRUE(dir->deleted);
  auto ext = parse(MftRecordBuilder(77).base_record(40 | (uint64_t{3} << 48)).build());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->base_record, 40u);
}

TEST(MftRecord, ChoosesTheNameByNamespace) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::u16string, uint8_t>> names;
    std::string expected;
  };
  const Case cases[] = {
      {"Win32 before DOS", {{u"Long name.txt", 1}, {u"LONGNA~1.TXT", 2}}, "Long name.txt"},
      {"DOS before Win32", {{u"LONGNA~1.TXT", 2}, {u"Long name.txt", 1}}, "Long name.txt"},
      {"Win32 and DOS alone", {{u"SHORT.TXT", 3}}, "SHORT.TXT"},
      {"POSIX wins", {{u"win32", 1}, {u"posix", 0}}, "posix"},
      {"first of one namespace", {{u"first", 1}, {u"second", 1}}, "first"},
  };
  for (const Case& c : cases) {
    MftRecordBuilder b(30);
    uint64_t parent = 100;
    for (const auto& [name, ns] : c.names) b.file_name(parent++, name, ns);
    auto rec = parse(b.build());
    ASSERT_TRUE(rec) << c.what;
    EXPECT_EQ(rec->name, c.expected) << c.what;
  }
}

TEST(MftRecord, RecordWithoutNameGetsTheTemplate) {
  auto rec = parse(MftRecordBuilder(1234).resident_data(text_bytes("x")).build());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "[無名記錄 #1234]");
  EXPECT_EQ(rec->parent, 0u);
}

TEST(MftRecord, DataStreams) {
  // Resident data: kept whole, its length is the size; a named stream changes nothing but the flags.
  auto resident = parse(MftRecordBuilder(50)
                            .file_name(5, u"tiny.txt")
                            .resident_data(text_bytes("hello"))
                            .resident_data(text_bytes("zone"), u"Zone.Identifier", 0x0001)
                            .build());
  ASSERT_TRUE(resident);
  ASSERT_TRUE(resident->resident_data);
  EXPECT_EQ(*resident->resident_data, text_bytes("hello"));
  EXPECT_EQ(resident->size, 5u);
  EXPECT_TRUE(resident->compressed);

  // Two pieces of one stream: runs appended in order, the size from the first piece only.
  auto pieces = parse(MftRecordBuilder(51)
                          .nonresident_data({{DataRun::kAllocated, 10, 2}}, 100'000, 0x4000)
                          .nonresident_data({{DataRun::kAllocated, 500, 3}}, 0, 0, u"", 2)
                          .attribute_list()
                          .build());
  ASSERT_TRUE(pieces);
  EXPECT_EQ(pieces->size, 100'000u);
  ASSERT_EQ(pieces->runs.size(), 2u);
  EXPECT_EQ(pieces->runs[1].cluster, 500u);
  EXPECT_TRUE(pieces->encrypted);
  EXPECT_TRUE(pieces->has_attribute_list);

  // A named non-resident stream adds no runs.
  auto alternate =
      parse(MftRecordBuilder(52).nonresident_data({{DataRun::kAllocated, 10, 2}}, 8192, 0, u"ads").build());
  ASSERT_TRUE(alternate);
  EXPECT_TRUE(alternate->runs.empty());
  EXPECT_EQ(alternate->size, 0u);
}

TEST(MftRecord, FixupsRestoreTheTailOfEvery512Bytes) {
  // Data placed across the end of the first 512 bytes must come back as written, not as the sequence number.
  std::vector<std::byte> value(600);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::byte>(i * 7);
  auto rec = parse(MftRecordBuilder(60).resident_data(value).build());
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->resident_data, value);

  // A 4,096-byte record (as on a volume of 4,096-byte sectors) still has a fix-up every 512 bytes: eight of
  // them, and a name and data that cross several of those tails come back whole.
  std::vector<std::byte> spread(3000);
  for (size_t i = 0; i < spread.size(); ++i) spread[i] = static_cast<std::byte>(i * 13 + 1);
  const std::u16string long_name(200, u'名');
  auto bytes = MftRecordBuilder(61, 4096).file_name(5, long_name).resident_data(spread).build();
  EXPECT_EQ(le16(bytes, 6), 9u);
  auto big = parse(bytes);
  ASSERT_TRUE(big);
  std::string expected_name;
  for (size_t i = 0; i < long_name.size(); ++i) expected_name += "名";
  EXPECT_EQ(big->name, expected_name);
  EXPECT_EQ(*big->resident_data, spread);
}

TEST(MftRecord, DamagedRecordsGiveNothing) {
  const auto good = MftRecordBuilder(70).file_name(5, u"file.bin").resident_data(text_bytes("data")).build();
  ASSERT_TRUE(parse(good));
  struct Case {
    const char* what;
    size_t at;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"not FILE", 0, {'B', 'A', 'A', 'D'}},
      {"no update sequence", 6, {0, 0}},
      {"update sequence past the record", 4, {0xF0, 0x03}},
      {"torn at the end of the second sector", 1022, {0x99, 0x99}},
      {"torn at the end of the first sector", 510, {0x00, 0x00}},
      {"an update sequence count of one fix-up for 1,024 bytes", 6, {2, 0}},
      {"an update sequence count of three fix-ups for 1,024 bytes", 6, {4, 0}},
  };
  for (const Case& c : cases) {
    auto bad = good;
    for (size_t i = 0; i < c.bytes.size(); ++i) bad[c.at + i] = static_cast<std::byte>(c.bytes[i]);
    EXPECT_FALSE(parse(bad)) << c.what;
  }
  EXPECT_FALSE(parse(std::vector<std::byte>(good.begin(), good.begin() + 47)));
  // A record cut short no longer matches its update sequence count.
  EXPECT_FALSE(parse(std::vector<std::byte>(good.begin(), good.begin() + 512)));
}

TEST(MftRecord, AttributeLengthsThatDoNotFit) {
  // The walk stops at an attribute whose length runs past the used size; what came before stays.
  std::vector<std::byte> runaway(32);
  MftRecordBuilder::put32(runaway, 0, 0x80);
  MftRecordBuilder::put32(runaway, 4, 0x10000);
  auto rec = parse(
      MftRecordBuilder(80).file_name(5, u"kept").raw(runaway).resident_data(text_bytes("lost")).build());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "kept");
  EXPECT_FALSE(rec->resident_data);

  // A length below 16 stops the walk as well (it would never advance).
  std::vector<std::byte> tiny(16);
  MftRecordBuilder::put32(tiny, 0, 0x80);
  MftRecordBuilder::put32(tiny, 4, 8);
  rec = parse(MftRecordBuilder(81).raw(tiny).file_name(5, u"after").build());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "[無名記錄 #81]");

  // A resident value reaching past the record is skipped, and the walk goes on.
  std::vector<std::byte> value_past(32);
  MftRecordBuilder::put32(value_past, 0, 0x30);
  MftRecordBuilder::put32(value_past, 4, 32);
  MftRecordBuilder::put32(value_past, 16, 5000);
  MftRecordBuilder::put16(value_past, 20, 24);
  rec = parse(MftRecordBuilder(82).raw(value_past).file_name(5, u"second").build());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "second");

  // A file name whose character count exceeds its value is not taken.
  std::vector<std::byte> short_name(24 + 72);
  MftRecordBuilder::put32(short_name, 0, 0x30);
  MftRecordBuilder::put32(short_name, 4, static_cast<uint32_t>(short_name.size()));
  MftRecordBuilder::put32(short_name, 16, 72);
  MftRecordBuilder::put16(short_name, 20, 24);
  short_name[24 + 64] = std::byte{200};
  rec = parse(MftRecordBuilder(83).raw(short_name).build());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "[無名記錄 #83]");

  // The used size in the header bounds the walk, not the record's allocated length.
  auto used = MftRecordBuilder(84).file_name(5, u"name").build();
  MftRecordBuilder::put32(used, 24, 60);
  rec = parse(used);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->name, "[無名記錄 #84]");
}

TEST(MftRecord, RunListPastItsAttributeKeepsTheRunsSoFar) {
  auto bytes = MftRecordBuilder(90)
                   .nonresident_data({{DataRun::kAllocated, 100, 1}, {DataRun::kAllocated, 200, 1}}, 8192)
                   .build();
  // Replace the terminator and the padding after the runs by a header announcing eight more bytes.
  const size_t attr = 48 + 8;  // first attribute: 48-byte header plus the 3-entry update sequence, aligned
  const size_t runs_at = attr + 64;
  // Runs: 0x11 0x01 0x64, 0x11 0x01 0x64, 0x00 -> make the second header claim 8 offset bytes.
  ASSERT_EQ(bytes[runs_at + 3], std::byte{0x11});
  bytes[runs_at + 3] = std::byte{0x81};
  auto rec = parse(bytes);
  ASSERT_TRUE(rec);
  ASSERT_EQ(rec->runs.size(), 1u);
  EXPECT_EQ(rec->runs[0].cluster, 100u);
  EXPECT_TRUE(rec->runs_cut) << "the attribute's header names two clusters";
}

TEST(MftRecord, AttributeListEntries) {
  auto entry = [](uint32_t type, uint16_t length, uint8_t name_length, uint64_t vcn, uint64_t record) {
    std::vector<std::byte> e(std::max<size_t>(length, 26));
    MftRecordBuilder::put32(e, 0, type);
    MftRecordBuilder::put16(e, 4, length);
    e[6] = static_cast<std::byte>(name_length);
    MftRecordBuilder::put64(e, 8, vcn);
    MftRecordBuilder::put64(e, 16, record | (uint64_t{5} << 48));
    return e;
  };
  std::vector<std::byte> list;
  for (const auto& e : {entry(0x10, 32, 0, 0, 9), entry(0x80, 32, 0, 0, 9), entry(0x80, 40, 3, 0, 12),
                        entry(0x80, 32, 0, 70, 13)}) {
    list.insert(list.end(), e.begin(), e.end());
  }
  const std::vector<DataPieceRef> expected = {{0, 9}, {70, 13}};
  EXPECT_EQ(parse_attribute_list(list), expected);
  // An entry too short for its header, or running past the value, ends the list.
  auto cut = list;
  MftRecordBuilder::put16(cut, 32 + 4, 20);
  EXPECT_EQ(parse_attribute_list(cut).size(), 0u);
  cut = list;
  MftRecordBuilder::put16(cut, 104 + 4, 200);
  EXPECT_EQ(parse_attribute_list(cut), (std::vector<DataPieceRef>{{0, 9}}));

  auto rec = parse(
      MftRecordBuilder(9).resident(0x20, list).nonresident_data({{DataRun::kAllocated, 5, 1}}, 512).build());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->has_attribute_list);
  EXPECT_EQ(rec->data_pieces, expected);
  auto ext = parse(MftRecordBuilder(13)
                       .base_record(9)
                       .nonresident_data({{DataRun::kAllocated, 5, 1}}, 0, 0, u"", 70)
                       .build());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->data_first_vcn, 70u);
}

TEST(MftRecord, Times) {
  EXPECT_EQ(ntfs_time_to_unix(0), 0);
  EXPECT_EQ(ntfs_time_to_unix(116'444'736'000'000'000ull), 0);
  EXPECT_EQ(ntfs_time_to_unix(116'444'736'000'000'000ull - 10'000'000), -1);
  EXPECT_EQ(ntfs_time_to_unix(1), -11'644'473'600);
  EXPECT_EQ(ntfs_time_to_unix(unix_to_ntfs_time(1'234'567'890) + 9'999'999), 1'234'567'890);
}

TEST(MftRecord, Utf16Names) {
  auto utf16 = [](std::initializer_list<uint16_t> units) {
    std::vector<std::byte> b;
    for (uint16_t u : units) {
      b.push_back(static_cast<std::byte>(u & 0xFF));
      b.push_back(static_cast<std::byte>(u >> 8));
    }
    return b;
  };
  EXPECT_EQ(decode_utf16_name(utf16({'a', 0x4E2D, 0xD83D, 0xDE00})), "a中\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_utf16_name(utf16({0xD83D, 'x'})), "\xEF\xBF\xBDx");
  EXPECT_EQ(decode_utf16_name(utf16({0xDE00, 'y', 0xD800})), "\xEF\xBF\xBDy\xEF\xBF\xBD");
  EXPECT_EQ(decode_utf16_name(utf16({0x00E9, 0x0800})), "\xC3\xA9\xE0\xA0\x80");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(MftRecord, ParsingIntoAReusedRecordLeavesNothingOfTheLastOne) {
  // A record full of everything, then plain ones: each parse into the reused record must equal a fresh parse.
  const std::vector<DataRun> runs = {{DataRun::kAllocated, 1000, 4}};
  std::vector<std::byte> info(72);
  info[33] = std::byte{0x16};  // sparse, reparse point, offline
  std::vector<std::byte> reparse(24, std::byte{0x5A});
  for (int i = 0; i < 4; ++i) reparse[i] = static_cast<std::byte>(kReparseTagSystemCompressed >> (8 * i));
  reparse[4] = std::byte{16};
  reparse[5] = reparse[6] = reparse[7] = std::byte{0};
  const std::vector<std::vector<std::byte>> records = {
      // Where the bytes are, and a stream in two pieces apart.
      ntfs::MftRecordBuilder(41)
          .resident(0x10, info)
          .file_name(5, u"setup.exe")
          .nonresident_data(runs, 64 * 4096)
          .nonresident_data({{DataRun::kAllocated, 2000, 2}}, 64 * 4096, 0, u"", 10)
          .nonresident_data({{DataRun::kAllocated, 500, 2}}, 6'000, 0, u"WofCompressedData")
          .resident(0xC0, reparse)
          .build(),
      ntfs::MftRecordBuilder(42)
          .standard_information(ntfs::unix_to_ntfs_time(1'600'000'000),
                                ntfs::unix_to_ntfs_time(1'700'000'000))
          .file_name(5, u"很長的檔案名稱_0123456789.docx")
          .attribute_list()
          .nonresident_data(runs, 16'000, 0x4001)
          .build(),
      ntfs::MftRecordBuilder(43)
          .in_use(false)
          .file_name(9, u"b.txt")
          .resident_data(std::vector<std::byte>(7))
          .build(),
      ntfs::MftRecordBuilder(44).directory(true).build(),
  };
  MftFileRecord reused;
  // Each record after each other one.
  for (const auto& before : records) {
    for (const auto& bytes : records) {
      auto a = bytes, b = bytes, c = before;
      const auto fresh = parse_mft_record(a, built_place(a));
      ASSERT_TRUE(fresh);
      ASSERT_TRUE(parse_mft_record_into(c, built_place(c), reused));
      ASSERT_TRUE(parse_mft_record_into(b, built_place(b), reused));
      EXPECT_EQ(reused.name, fresh->name);
      EXPECT_EQ(reused.runs, fresh->runs);
      EXPECT_TRUE(reused == *fresh) << "record " << fresh->record_number << " after " << built_place(before);
    }
  }
  // Without a copy of resident data, the record still says its data is resident.
  auto bytes = records[2];
  MftParseOptions no_copy;
  no_copy.copy_resident_data = false;
  ASSERT_TRUE(parse_mft_record_into(bytes, built_place(bytes), reused, no_copy));
  EXPECT_TRUE(reused.resident);
  EXPECT_FALSE(reused.resident_data);
  EXPECT_EQ(reused.size, 7u);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(MftRecord, StreamExtentBoundsTheSizeByWhatTheRunsAndTheAllocationHold) {
  constexpr uint32_t kCluster = 4096;
  constexpr uint64_t kClusters = 100;  // a volume of 409,600 bytes
  constexpr uint64_t kHuge = ~uint64_t{0} - 4095;
  const DataRun three = {DataRun::kAllocated, 10, 3};
  struct Case {
    const char* what;
    uint64_t size, allocated;
    std::vector<DataRun> runs;
    bool list, cut;
    uint64_t length;
    bool damaged;
  };
  const Case cases[] = {
      {"intact", 10'000, 12'288, {three}, false, false, 10'000, false},
      {"sparse and larger than the volume",
       4'096'000'000,
       4'096'004'096,
       {{DataRun::kSparse, 0, 1'000'000}, {DataRun::kAllocated, 10, 1}},
       false,
       false,
       4'096'000'000,
       false},
      {"size of 2^64 - 4,096", kHuge, 12'288, {three}, false, false, 12'288, true},
      {"size and allocation of 2^60",
       uint64_t{1} << 60,
       uint64_t{1} << 60,
       {three},
       false,
       false,
       12'288,
       true},
      {"size beyond the allocation", 12'000, 8192, {three}, false, false, 12'000, true},
      {"run list cut short", 200'000, 204'800, {three}, false, true, 200'000, true},
      {"runs stop short of the allocation", 200'000, 204'800, {three}, false, false, 200'000, true},
      {"allocation missing more than the volume", 1'000'000, 1'000'000, {three}, false, true, 12'288, true},
      {"only part of the runs, in an attribute-list record",
       200'000,
       204'800,
       {three},
       true,
       false,
       200'000,
       false},
      {"the same with a size of 2^64 - 4,096", kHuge, kHuge, {three}, true, false, 12'288, true},
      {"a run past the volume", 20'000, 24'576, {{DataRun::kAllocated, 95, 6}}, false, false, 20'000, true},
      {"a stretch no record describes",
       12'288,
       12'288,
       {{DataRun::kAllocated, 10, 1}, {DataRun::kMissing, 0, 1}, {DataRun::kAllocated, 20, 1}},
       true,
       false,
       12'288,
       true},
      {"empty", 0, 0, {}, false, false, 0, false},
  };
  for (const Case& c : cases) {
    MftFileRecord r;
    r.size = c.size;
    r.allocated_size = c.allocated;
    r.runs = c.runs;
    r.has_attribute_list = c.list;
    r.runs_cut = c.cut;
    const StreamExtent e = stream_extent(r, r.runs, kCluster, kClusters);
    EXPECT_EQ(e.length, c.length) << c.what;
    EXPECT_EQ(e.damaged, c.damaged) << c.what;
  }
  // Resident data is given back as it stands.
  MftFileRecord resident;
  resident.resident_data.emplace(5, std::byte{'x'});
  resident.size = 5;
  EXPECT_EQ(stream_extent(resident, {}, kCluster, kClusters).length, 5u);
  EXPECT_FALSE(stream_extent(resident, {}, kCluster, kClusters).damaged);
  // Kept in the record and given runs as well (two unnamed data attributes): the record is damaged.
  auto both = parse(MftRecordBuilder(18)
                        .resident_data(std::vector<std::byte>(600, std::byte{'r'}))
                        .nonresident_data({three}, 12'000)
                        .build());
  ASSERT_TRUE(both);
  const StreamExtent mixed = stream_extent(*both, both->runs, kCluster, kClusters);
  EXPECT_EQ(mixed.length, 600u);
  EXPECT_TRUE(mixed.damaged);
}

TEST(MftRecord, RecordsWithoutNameOrData) {
  // A fresh volume's reserved slots hold only their standard information.
  auto reserved = parse(MftRecordBuilder(16).in_use(false).standard_information(1, 1).build());
  ASSERT_TRUE(reserved);
  EXPECT_FALSE(reserved->named);
  EXPECT_FALSE(reserved->data_attribute);
  auto stream_only = parse(MftRecordBuilder(17).resident_data({}, u"ads").build());
  ASSERT_TRUE(stream_only);
  EXPECT_TRUE(stream_only->data_attribute);
}

// A record's number is its place in the table. The header's own number, where the header has one, only
// confirms the place; a short header (the update sequence array at 0x2A, as NTFS 3.0 and Linux's ntfs3 write
// it) has none, and 0x2C holds a saved pair of the array.
TEST(MftRecord, IsNumberedByItsPlaceInTheTable) {
  std::vector<std::byte> text(700);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::byte>('a' + i % 26);
  auto record = [&](bool short_header, uint32_t number, bool named) {
    MftRecordBuilder b(number);
    b.short_header(short_header).resident_data(text);  // crosses the tail of the first 512 bytes
    if (named) b.file_name(5, u"note.txt");
    return b.build();
  };
  struct Case {
    const char* what;
    std::vector<std::byte> bytes;
    uint64_t place;
    bool parses;
  } cases[] = {
      {"long header at its own place", record(false, 42, true), 42, true},
      {"long header at another place", record(false, 42, true), 43, false},
      {"long header without a name", record(false, 1234, false), 1234, true},
      {"long header numbered 0, as mkntfs leaves its reserved records", record(false, 0, false), 17, true},
      {"short header", record(true, 0, true), 42, true},
      {"short header without a name", record(true, 0, false), 1234, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.what).starts_with("short")) {
      ASSERT_EQ(le16(c.bytes, 4), 0x2A);
      ASSERT_EQ(le16(c.bytes, 20), 0x30);
    }
    auto r = parse_mft_record(c.bytes, c.place);
    ASSERT_EQ(r.has_value(), c.parses);
    if (!r) continue;
    EXPECT_EQ(r->record_number, c.place);
    EXPECT_EQ(r->name, r->named ? "note.txt" : "[無名記錄 #" + std::to_string(c.place) + "]");
    ASSERT_TRUE(r->resident_data);
    EXPECT_EQ(*r->resident_data, text);
    EXPECT_TRUE(r->walk_ended);
  }
  // A header field that holds a fix-up is never read as a number, and the fix-ups hold their check.
  auto torn = record(true, 0, true);
  torn[1022] = std::byte{0x55};
  EXPECT_FALSE(parse_mft_record(torn, 42));
  auto header = parse_record_header(record(true, 0, true));
  ASSERT_TRUE(header);
  EXPECT_FALSE(header->has_record_number);
}

// An extension record continues a base only when it names the base's slot as the base holds it now; a
// stream spread over several records is one stream, its sizes from whichever record holds its first piece.
TEST(MftRecord, JoinsTheStreamFromTheRecordsThatContinueIt) {
  MftFileRecord base;
  base.record_number = 40;
  base.sequence = 3;
  base.has_attribute_list = true;
  auto extension = [](uint64_t number, uint64_t base_record, uint16_t base_sequence, bool deleted) {
    MftFileRecord e;
    e.record_number = number;
    e.base_record = base_record;
    e.base_sequence = base_sequence;
    e.deleted = deleted;
    return e;
  };
  struct Continues {
    const char* what;
    MftFileRecord ext;
    bool base_deleted;
    uint16_t base_sequence;
    bool continues;
  } continues[] = {
      {"its live base", extension(70, 40, 3, false), false, 3, true},
      {"an earlier file in the slot", extension(70, 40, 2, false), false, 3, false},
      {"a freed record of a live base", extension(70, 40, 3, true), false, 3, false},
      {"another base", extension(70, 41, 3, false), false, 3, false},
      {"a base record", extension(70, 0, 3, false), false, 3, false},
      {"its deleted base, counted on when freed", extension(70, 40, 3, true), true, 4, true},
      {"its deleted base, not counted on", extension(70, 40, 4, true), true, 4, true},
      {"a deleted base, two files ago", extension(70, 40, 2, true), true, 4, false},
      {"a deleted base whose count wrapped", extension(70, 40, 0xFFFF, true), true, 1, true},
  };
  for (const auto& c : continues) {
    MftFileRecord b = base;
    b.deleted = c.base_deleted;
    b.sequence = c.base_sequence;
    EXPECT_EQ(extends_record(b, c.ext), c.continues) << c.what;
  }

  // The first piece (VCN 0) lies in an extension record met after the one holding the second piece; a third
  // piece starts past a stretch no record holds.
  MftFileRecord head = extension(71, 40, 3, false);
  head.data_attribute = head.stream_head = true;
  head.runs = {{DataRun::kAllocated, 100, 4}};
  head.size = 40'000;
  head.allocated_size = 49'152;
  head.initialized_size = 30'000;
  head.stream_compressed = true;
  head.compressed = true;
  head.compression_unit = 4;
  MftFileRecord second = extension(72, 40, 3, false);
  second.data_attribute = true;
  second.data_first_vcn = 4;
  second.runs = {{DataRun::kAllocated, 300, 2}, {DataRun::kSparse, 0, 2}};
  MftFileRecord third = extension(73, 40, 3, false);
  third.data_attribute = true;
  third.data_first_vcn = 10;
  third.runs = {{DataRun::kAllocated, 500, 2}};
  std::vector<MftFileRecord> pieces = {second, third, head};
  MftFileRecord whole = base;
  join_stream_pieces(whole, pieces);
  EXPECT_TRUE(whole.pieces_joined);
  EXPECT_TRUE(whole.stream_head);
  EXPECT_EQ(whole.size, 40'000u);
  EXPECT_EQ(whole.allocated_size, 49'152u);
  EXPECT_EQ(whole.initialized_size, 30'000u);
  EXPECT_TRUE(whole.stream_compressed && whole.compressed);
  EXPECT_EQ(whole.compression_unit, 4);
  EXPECT_EQ(whole.runs, (std::vector<DataRun>{{DataRun::kAllocated, 100, 4},
                                              {DataRun::kAllocated, 300, 2},
                                              {DataRun::kSparse, 0, 2},
                                              {DataRun::kMissing, 0, 2},
                                              {DataRun::kAllocated, 500, 2}}));
  // A stream joined whole that its runs stop short of is known to be incomplete.
  const StreamExtent extent = stream_extent(whole, whole.runs, 4096, 1'000'000);
  EXPECT_TRUE(extent.damaged);
  pieces = {head};
  MftFileRecord first_only = base;
  join_stream_pieces(first_only, pieces);
  EXPECT_EQ(first_only.runs, head.runs);
  EXPECT_TRUE(stream_extent(first_only, first_only.runs, 4096, 1'000'000).damaged);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(MftRecord, AStreamTheRecordHoldsTwiceKeepsTheFirstCopyAndIsDamaged) {
  const std::vector<DataRun> head = {{DataRun::kAllocated, 100, 4}};
  const std::vector<DataRun> more = {{DataRun::kAllocated, 300, 2}};
  struct Case {
    const char* what;
    MftRecordBuilder record;
    bool resident;
    uint64_t size;
    std::vector<DataRun> runs;
    bool conflict;
  };
  auto named = [](uint32_t n) { return std::move(MftRecordBuilder(n).file_name(5, u"f.bin")); };
  Case cases[] = {
      {"a resident value, then runs from VCN 0",
       std::move(named(60).resident_data(text_bytes("48 bytes of a header")).nonresident_data(head, 15'000)),
       true,
       20,
       {},
       true},
      {"runs from VCN 0, then a resident value",
       std::move(named(61).nonresident_data(head, 15'000).resident_data(text_bytes("tail"))), false, 15'000,
       head, true},
      {"two resident values",
       std::move(named(62).resident_data(text_bytes("first")).resident_data(text_bytes("second!"))),
       true,
       5,
       {},
       true},
      {"two first pieces", std::move(named(63).nonresident_data(head, 15'000).nonresident_data(more, 7'000)),
       false, 15'000, head, true},
      {"a piece inside the one before it",
       std::move(named(64).nonresident_data(head, 15'000).nonresident_data(more, 0, 0, u"", 2)), false,
       15'000, head, true},
      {"a named stream beside a resident value",
       std::move(named(65).resident_data(text_bytes("first")).nonresident_data(more, 7'000, 0, u"ads")),
       true,
       5,
       {},
       false},
      {"two pieces that follow each other",
       std::move(named(66).nonresident_data(head, 24'000).nonresident_data(more, 0, 0, u"", 4)),
       false,
       24'000,
       {head[0], more[0]},
       false},
  };
  for (auto& c : cases) {
    for (const bool copy : {true, false}) {
      auto bytes = c.record.build();
      MftFileRecord r;
      MftParseOptions options;
      options.copy_resident_data = copy;
      ASSERT_TRUE(parse_mft_record_into(bytes, built_place(bytes), r, options)) << c.what;
      EXPECT_EQ(r.resident, c.resident) << c.what;
      EXPECT_EQ(r.size, c.size) << c.what;
      EXPECT_EQ(r.runs, c.runs) << c.what;
      EXPECT_EQ(r.stream_conflict, c.conflict) << c.what;
      // What is listed is what is given back, and a record that cannot tell which copy is the file's never
      // passes for whole.
      const StreamExtent e = stream_extent(r, r.runs, 4096, 1'000'000);
      EXPECT_EQ(e.damaged, c.conflict) << c.what;
      EXPECT_EQ(e.length, c.resident ? c.size : std::min<uint64_t>(c.size, run_clusters(c.runs) * 4096))
          << c.what;
      if (copy && c.resident) EXPECT_EQ(r.resident_data->size(), c.size) << c.what;
    }
  }
}

TEST(MftRecord, PiecesOfOneRecordGoWhereTheirFirstClusterSays) {
  const DataRun a{DataRun::kAllocated, 100, 2};
  const DataRun b{DataRun::kAllocated, 300, 4};
  const DataRun c{DataRun::kAllocated, 500, 3};
  // Without an attribute list the record holds every piece: kept in stream order, a stretch between two
  // pieces missing and the stream damaged.
  auto alone = parse(MftRecordBuilder(70)
                         .nonresident_data({c}, 0, 0, u"", 6)
                         .nonresident_data({a}, 9 * 4096, 0, u"", 0)
                         .build());
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->runs, (std::vector<DataRun>{a, {DataRun::kMissing, 0, 4}, c}));
  EXPECT_EQ(alone->data_first_vcn, 0u);
  EXPECT_FALSE(alone->stream_conflict);
  EXPECT_TRUE(stream_extent(*alone, alone->runs, 4096, 1'000'000).damaged);
  // Out of order but following each other: one piece.
  auto swapped = parse(MftRecordBuilder(71)
                           .nonresident_data({b}, 0, 0, u"", 2)
                           .nonresident_data({a}, 6 * 4096, 0, u"", 0)
                           .build());
  ASSERT_TRUE(swapped);
  EXPECT_EQ(swapped->runs, (std::vector<DataRun>{a, b}));
  EXPECT_TRUE(swapped->run_pieces.empty());
  EXPECT_FALSE(stream_extent(*swapped, swapped->runs, 4096, 1'000'000).damaged);

  // A base record holding the first and the last piece, an extension record the one between them: the
  // stream is whole and in order, in whichever order the base holds its pieces.
  for (const bool last_first : {false, true}) {
    MftRecordBuilder built(72);
    built.sequence(3).file_name(5, u"f.bin").attribute_list();
    if (last_first) built.nonresident_data({c}, 0, 0, u"", 6);
    built.nonresident_data({a}, 9 * 4096, 0, u"", 0);
    if (!last_first) built.nonresident_data({c}, 0, 0, u"", 6);
    auto base = parse(built.build());
    ASSERT_TRUE(base);
    auto ext = parse(MftRecordBuilder(80)
                         .base_record(72 | (uint64_t{3} << 48))
                         .nonresident_data({b}, 0, 0, u"", 2)
                         .build());
    ASSERT_TRUE(ext);
    ASSERT_TRUE(extends_record(*base, *ext));
    std::vector<MftFileRecord> extensions = {*ext};
    join_stream_pieces(*base, extensions);
    EXPECT_EQ(base->runs, (std::vector<DataRun>{a, b, c})) << last_first;
    EXPECT_TRUE(base->run_pieces.empty());
    const StreamExtent e = stream_extent(*base, base->runs, 4096, 1'000'000);
    EXPECT_FALSE(e.damaged) << last_first;
    EXPECT_EQ(e.length, 9u * 4096);
  }
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

std::vector<std::byte> reparse_value(uint32_t tag, size_t data_length) {
  std::vector<std::byte> v(8 + data_length, std::byte{0x5A});
  for (int i = 0; i < 4; ++i) v[i] = static_cast<std::byte>(tag >> (8 * i));
  v[4] = static_cast<std::byte>(data_length);
  v[5] = static_cast<std::byte>(data_length >> 8);
  v[6] = v[7] = std::byte{0};
  return v;
}

TEST(MftRecord, KeepsWhereAFilesBytesAreTheReparsePointTheAttributesAndTheCompressedStream) {
  std::vector<std::byte> info(72);
  info[32] = std::byte{0x20};
  info[33] = std::byte{0x16};  // sparse, reparse point, offline
  info[34] = std::byte{0x40};  // recall on data access
  const auto wof = reparse_value(kReparseTagSystemCompressed, 16);
  auto bytes = MftRecordBuilder(64)
                   .resident(0x10, info)
                   .file_name(5, u"setup.exe")
                   .nonresident_data({{DataRun::kSparse, 0, 3}}, 10'000)
                   // A stream of another name is no place of the file's bytes.
                   .nonresident_data({{DataRun::kAllocated, 900, 1}}, 300, 0, u"Zone.Identifier")
                   .nonresident_data({{DataRun::kAllocated, 500, 2}}, 6'000, 0, u"WofCompressedData")
                   .resident(0xC0, wof)
                   .build();
  auto r = parse(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->file_attributes, 0x401620u);
  EXPECT_TRUE(r->has_reparse_point && r->reparse_value_known);
  EXPECT_EQ(r->reparse_tag, kReparseTagSystemCompressed);
  EXPECT_EQ(r->reparse_value, wof);
  // The unnamed stream stays the file's: its size and its holes.
  EXPECT_EQ(r->size, 10'000u);
  ASSERT_EQ(r->runs.size(), 1u);
  EXPECT_EQ(r->runs[0].kind, DataRun::kSparse);
  ASSERT_EQ(r->wof_stream.size(), 1u);
  const MftFileRecord& w = r->wof_stream.front();
  EXPECT_EQ(w.size, 6'000u);
  EXPECT_TRUE(w.stream_head);
  ASSERT_EQ(w.runs.size(), 1u);
  EXPECT_EQ(w.runs[0].cluster, 500u);
  EXPECT_EQ(w.record_number, 64u);

  // Parsed again into the same record, a plain file keeps nothing of it.
  auto plain = MftRecordBuilder(65).file_name(5, u"a.txt").resident_data(text_bytes("abc")).build();
  ASSERT_TRUE(parse_mft_record_into(plain, 65, *r));
  EXPECT_FALSE(r->has_reparse_point || r->reparse_value_known);
  EXPECT_TRUE(r->wof_stream.empty() && r->reparse_value.empty());
  EXPECT_EQ(r->file_attributes, 0u);
}

TEST(MftRecord, AReparsePointAndACompressedStreamInExtensionRecordsJoinTheirBase) {
  MftFileRecord base;
  base.record_number = 40;
  base.has_attribute_list = true;
  base.stream_head = true;
  base.size = 70'000;
  base.runs = {{DataRun::kSparse, 0, 18}};
  std::vector<MftFileRecord> ext(2);
  for (MftFileRecord& e : ext) e.base_record = 40;
  ext[0].record_number = 41;
  ext[0].has_reparse_point = ext[0].reparse_value_known = true;
  ext[0].reparse_tag = kReparseTagSystemCompressed;
  ext[0].reparse_value = reparse_value(kReparseTagSystemCompressed, 16);
  // The compressed stream in two pieces, the second met first.
  ext[0].wof_stream.emplace_back().data_first_vcn = 3;
  ext[0].wof_stream.front().runs = {{DataRun::kAllocated, 700, 2}};
  ext[1].record_number = 42;
  MftFileRecord& head = ext[1].wof_stream.emplace_back();
  head.stream_head = true;
  head.size = head.allocated_size = 5 * 4096;
  head.runs = {{DataRun::kAllocated, 600, 3}};
  join_stream_pieces(base, ext);
  EXPECT_EQ(base.reparse_tag, kReparseTagSystemCompressed);
  EXPECT_EQ(base.reparse_value, reparse_value(kReparseTagSystemCompressed, 16));
  ASSERT_EQ(base.wof_stream.size(), 1u);
  const MftFileRecord& w = base.wof_stream.front();
  EXPECT_EQ(w.size, 5u * 4096);
  EXPECT_TRUE(w.pieces_joined);
  EXPECT_EQ(w.runs, (std::vector<DataRun>{{DataRun::kAllocated, 600, 3}, {DataRun::kAllocated, 700, 2}}));
  // The unnamed stream is the base's own.
  EXPECT_EQ(base.runs, (std::vector<DataRun>{{DataRun::kSparse, 0, 18}}));

  // The base's attribute list names the records that hold them, beside those of the unnamed stream.
  auto entry = [](uint32_t type, const std::u16string& name, uint64_t vcn, uint64_t record) {
    std::vector<std::byte> e((26 + 2 * name.size() + 7) / 8 * 8);
    MftRecordBuilder::put32(e, 0, type);
    MftRecordBuilder::put16(e, 4, static_cast<uint16_t>(e.size()));
    e[6] = static_cast<std::byte>(name.size());
    e[7] = std::byte{26};
    MftRecordBuilder::put64(e, 8, vcn);
    MftRecordBuilder::put64(e, 16, record | (uint64_t{1} << 48));
    for (size_t i = 0; i < name.size(); ++i) MftRecordBuilder::put16(e, 26 + 2 * i, name[i]);
    return e;
  };
  std::vector<std::byte> list;
  for (const auto& e : {entry(0x80, u"", 0, 40), entry(0x80, u"Zone.Identifier", 0, 43),
                        entry(0x80, u"WofCompressedData", 3, 41), entry(0x80, u"WofCompressedData", 0, 42),
                        entry(0xC0, u"", 0, 41), entry(0xB0, u"", 0, 44)})
    list.insert(list.end(), e.begin(), e.end());
  EXPECT_EQ(parse_attribute_list(list), (std::vector<DataPieceRef>{{0, 40}, {3, 41}, {0, 42}, {0, 41}}));
}

}  // namespace
}  // namespace velmora
