// The job table's entries read back exactly as written, and a line changed in any field is no entry.
#include "recover/job_entries.h"

#include <gtest/gtest.h>

namespace velmora::jobs {
namespace {

// The values are picked to strain the format. The text holds the characters the line itself uses:
// a tab between fields, \x1e and \x1f inside them, and the percent sign that starts an escape. The
// id has the shape next_id gives, the process id in the upper 32 bits and a count below. Each disk
// read, disk written and file has its key in the same order, two, one and two of them. The rows of
// the second test search for these values as written, the serial as decimal 305441741, so a change
// here must be carried over there.
Entry sample() {
  Entry e;
  e.id = (uint64_t{4242} << 32) | 7;
  e.owner = {4242, 987654321, 4026531836};
  e.program = "velmora-cli";
  e.stop = true;
  e.places.kind = JobKind::image;
  e.places.place = "E:\\100%\tout\\disk.img";
  e.places.reads = {SourceInfo{{2, 3}, "PhysicalDrive2 (Disk\x1e\x1f)", 0x1234abcdu, {}}};
  e.places.writes = {1};
  e.places.folders = {};
  e.places.files = {"E:\\100%\tout\\disk.img", "E:\\100%\tout\\disk.badsectors.log"};
  e.places.keys.reads = {"file 8:1 12", "file 8:1 13"};
  e.places.keys.writes = {"block 7:0"};
  e.places.keys.files = {"fs 0:52\\tmp\\e\\100%\tout\\disk.img", "fs 0:52\\tmp\\e\\100%\tout\\disk.log"};
  e.places.keys.lands = {"file 0:52 99"};
  return e;
}

// Changes the first match only, in a copy, so the good line stays whole for the next row. Text
// that is not found fails the test at once, since a row that changed nothing would prove nothing.
std::string replaced(std::string line, const std::string& from, const std::string& to) {
  const size_t at = line.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) line.replace(at, from.size(), to);
  return line;
}

// entry_of takes a line without its newline, so the last character is checked and then cut off.
// The ASSERT checks come before the optional is dereferenced and before reads[0] is used.
TEST(JobEntries, AnEntryReadsBackAsWritten) {
  const Entry e = sample();
  const std::string line = line_of(e);
  ASSERT_EQ(line.back(), '\n');
  auto back = entry_of(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, e.id);
  EXPECT_EQ(back->owner, e.owner);
  EXPECT_EQ(back->program, e.program);
  EXPECT_EQ(back->stop, e.stop);
  EXPECT_EQ(back->places.kind, e.places.kind);
  EXPECT_EQ(back->places.place, e.places.place);
  ASSERT_EQ(back->places.reads.size(), 1u);
  EXPECT_EQ(back->places.reads[0].disks, e.places.reads[0].disks);
  EXPECT_EQ(back->places.reads[0].label, e.places.reads[0].label);
  EXPECT_EQ(back->places.reads[0].serial, e.places.reads[0].serial);
  EXPECT_EQ(back->places.writes, e.places.writes);
  EXPECT_EQ(back->places.files, e.places.files);
  EXPECT_EQ(back->places.keys, e.places.keys);
}

// Each row changes one thing of a good line; none of them is read as an entry.
TEST(JobEntries, ALineChangedInAnyFieldIsNoEntry) {
  // The newline goes first, or it could be the reason a row is refused. Numbers sit just past
  // their range: 18446744073709551616 is 2^64 and 4294967296 is 2^32. Other rows can be decoded
  // but are not what line_of writes, such as a leading zero or %41 for a plain letter. Some
  // literals are split after \x1e or \x1f because a hex digit following directly would be taken
  // into the escape.
  std::string good = line_of(sample());
  good.pop_back();
  const std::string id = std::to_string(sample().id);
  const struct {
    const char* what;
    std::string line;
  } rows[] = {
      {"an empty line", ""},
      {"a field more", good + "\tx"},
      {"a field less", good.substr(0, good.rfind('\t'))},
      {"an id that is no number", replaced(good, id, id + "x")},
      {"an id of zero", replaced(good, id, "0")},
      {"an id with a sign", replaced(good, id, "+" + id)},
      {"an id with a leading zero", replaced(good, id, "0" + id)},
      {"an id too large", replaced(good, id, "18446744073709551616")},
      {"a process id too large", replaced(good, "\t4242\t", "\t4294967296\t")},
      {"a process id of zero", replaced(good, "\t4242\t", "\t0\t")},
      {"a start time that is no number", replaced(good, "\t987654321\t", "\t98765432a\t")},
      {"a namespace that is no number", replaced(good, "\t4026531836\t", "\t402653183x\t")},
      {"a scan that writes", replaced(good, "\tvelmora-cli\t2\t", "\tvelmora-cli\t0\t")},
      {"an unknown kind", replaced(good, "\tvelmora-cli\t2\t", "\tvelmora-cli\t4\t")},
      {"a stop that is neither 0 nor 1", replaced(good, "\tvelmora-cli\t2\t1\t", "\tvelmora-cli\t2\t2\t")},
      {"an escape without digits", replaced(good, "%25", "%G5")},
      {"an escape in lower case", replaced(good, "%09", "%0a")},
      {"an escape cut short", good.substr(0, good.find("%25") + 2)},
      {"an escape of a plain character", replaced(good, "%25", "%41")},
      {"a disk list with a hole", replaced(good, "\t2,3\x1e", "\t2,,3\x1e")},
      {"a disk number too large", replaced(good, "\t2,3\x1e", "\t4294967296,3\x1e")},
      {"a source with a part more", replaced(good,
                                             "\x1e"
                                             "305441741\x1e",
                                             "\x1e"
                                             "305441741\x1e\x1e")},
      {"a serial that is no number", replaced(good, "305441741", "30544174x")},
      {"a key missing", replaced(good, "file 8:1 12\x1f", "")},
      {"a scan that lands somewhere", replaced(good, "\tvelmora-cli\t2\t", "\tvelmora-cli\t0\t")},
      {"a key more", replaced(good, "\tblock 7:0\t",
                              "\tblock 7:0\x1f"
                              "block 7:1\t")},
      {"a key that is empty", replaced(good, "\tblock 7:0\t", "\t\t")},
      {"a file without a key", replaced(good,
                                        "\x1f"
                                        "fs 0:52\\tmp\\e\\100%25%09out\\disk.log",
                                        "")},
  };
  // EXPECT lets the remaining rows run after one fails, and the message names the row and shows
  // its line.
  for (const auto& row : rows) EXPECT_FALSE(entry_of(row.line)) << row.what << ": " << row.line;
}

}  // namespace
}  // namespace velmora::jobs
