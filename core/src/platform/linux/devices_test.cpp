/*
 * Runs the Linux device layer against machines described in JSON, where image files stand for
 * disks and the description adds failures, delays and short ranges. In the read and control tests,
 * the fixture writes the images and the description, a device is opened from it, and the resulting
 * code, byte count or output buffer is compared. A handle keeps a copy of the disk or volume it
 * was opened with, so a test that edits the description must write it out and open a new handle to
 * see the change. Page allocation and the loading of malformed, missing or switched descriptions
 * are tested without the fixture.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <vector>

#include "platform/files.h"
#include "platform/linux/device_impl.h"
#include "platform/linux/test_machine.h"
#include "platform/platform.h"
#include "platform/win_layouts.h"
#include "test_support.h"

namespace velmora::platform {
namespace {

using nlohmann::json;
using test::lba_of;

// A machine of two disks and two volumes, rebuilt for each test. The order of the members matters:
// scope_ is initialized from dir_, so dir_ must be declared first, and scope_ is then destroyed
// before the directory it points into.
class DiskFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sectors of the pattern carry their own number, which lba_of reads back, so a test can tell
    // which sector landed where in a buffer.
    test::write_pattern_image(dir_ / "disk0.img", 2048);  // 1 MiB
    test::write_pattern_image(dir_ / "disk1.img", 64);
    // The three files have different fill bytes, so the byte in an answer shows which file it came
    // from.
    test::write_file(dir_ / "id.bin", std::string(512, '\x11'));
    test::write_file(dir_ / "smart.bin", std::string(512, '\x22'));
    test::write_file(dir_ / "nvme.bin", std::string(512, '\x33'));
    // The fault ranges lie apart so that a test can touch one at a time: sectors 16 to 23 and 40
    // fail, 100 and 101 are slow, 200 refuses, 300 to 303 and 400 cut reads short. Disk 1 denies
    // every access but Query. Volume C is a piece of disk 0, while E is a folder and has no place
    // on a disk.
    description_ = {{"disks",
                     {{{"image", "disk0.img"},
                       {"vendor", "ACME"},
                       {"model", "VM Disk"},
                       {"serial", "S1"},
                       {"firmware", "1.0"},
                       {"bus", "sata"},
                       {"logical_sector", 512},
                       {"physical_sector", 4096},
                       {"faults",
                        {{{"lba", 16}, {"count", 8}, {"code", 23}},
                         {{"lba", 40}, {"code", 27}, {"pending", true}},
                         {{"lba", 100}, {"count", 2}, {"delay_ms", 60}},
                         {{"lba", 200}, {"code", 1117}, {"refuse", true}},
                         {{"lba", 300}, {"count", 4}, {"short", true}},
                         {{"lba", 400}, {"short", true}, {"short_reads", 1}}}},
                       {"smart", {{"identify", "id.bin"}, {"data", "smart.bin"}}},
                       {"nvme_health_log", "nvme.bin"}},
                      {{"image", "disk1.img"}, {"bus", "usb"}, {"removable", true}, {"deny_open", true}}}},
                    {"volumes",
                     {{{"letter", "C"}, {"disk", 0}, {"offset", 65536}, {"length", 262144}},
                      {{"letter", "E"}, {"folder", "out"}}}}};
    write();
  }
  // Call it again after editing description_. Handles already open keep their copy, so the edit
  // shows only on devices opened afterwards.
  void write() { test::write_json(dir_ / "machine.json", description_); }

  test::TempDir dir_;
  json description_;
  test::MachineScope scope_{dir_ / "machine.json"};
};

// A failed open is recorded as a non-fatal failure and gives an empty Device, so the test goes on;
// read_at then answers kInvalidHandle instead of the helper dereferencing a missing value.
Device open_ok(uint32_t n, DiskAccess access) {
  auto d = open_physical_drive(n, access);
  EXPECT_TRUE(d.has_value()) << (d ? 0 : d.error());
  return d ? std::move(*d) : Device();
}

TEST_F(DiskFixture, OpenFollowsTheDescription) {
  // The disk number indexes the described list, so with two disks number 2 is the first that does
  // not exist.
  EXPECT_EQ(open_physical_drive(2, DiskAccess::Read).error(), win::kFileNotFound);
  for (DiskAccess a : {DiskAccess::Read, DiskAccess::ReadWrite, DiskAccess::ReadOverlapped})
    EXPECT_EQ(open_physical_drive(1, a).error(), win::kAccessDenied);
  // The deny_open check skips Query, which never opens the image for data, so the same disk can
  // still be asked about itself.
  EXPECT_TRUE(open_physical_drive(1, DiskAccess::Query).has_value());
  // Even ReadWrite opens the image read-only: nothing in the layer can write to a source disk.
  Device rw = open_ok(0, DiskAccess::ReadWrite);
  ASSERT_TRUE(rw.is_open());
  // F_GETFL also returns other status flags; the O_ACCMODE mask leaves just the access mode to
  // compare.
  EXPECT_EQ(::fcntl(rw.impl()->fd, F_GETFL) & O_ACCMODE, O_RDONLY);
}

TEST_F(DiskFixture, ReadAtAnswersWithTheImageAndItsFaults) {
  Device d = open_ok(0, DiskAccess::Read);
  // Sixteen sectors is the largest request in the table below.
  std::vector<std::byte> buf(16 * 512);
  struct Case {
    uint64_t lba;
    uint32_t sectors;
    uint32_t code;
    bool waited;
  } cases[] = {
      {0, 16, 0, false},   // ends just before the failing range
      {8, 16, 23, false},  // one sector inside it fails the whole request
      {23, 1, 23, false},  // the last sector of the range
      {24, 16, 0, false},  // just after it
      {40, 1, 27, true},   // the failure comes from the wait
      {200, 1, 1117, false},
  };
  // Every request is sent through one handle, so a failed read must not disturb the ones that
  // follow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lba);
    ReadOutcome r = read_at(d, c.lba * 512, buf.data(), c.sectors * 512);
    EXPECT_EQ(r.code, c.code);
    // The flag comes from the fault's pending field; among these cases only sector 40 sets it.
    EXPECT_EQ(r.waited, c.waited);
    if (c.code == 0) {
      EXPECT_EQ(r.bytes, c.sectors * 512);
      EXPECT_EQ(lba_of(buf.data()), c.lba);
      // Checking the first and the last sector shows that the data starts at the right offset and
      // runs to the end. For the request at 24 these are sectors 24 and 39, one short of the
      // failing sector 40.
      EXPECT_EQ(lba_of(buf.data() + (c.sectors - 1) * 512), c.lba + c.sectors - 1);
    } else {
      // A failing range gives no partial data: the request at sector 8 has good sectors 8 to 15 in
      // front of the range, yet reports 0 bytes.
      EXPECT_EQ(r.bytes, 0u);
    }
  }
}

TEST_F(DiskFixture, SlowSectorsAnswerLate) {
  Device d = open_ok(0, DiskAccess::Read);
  std::vector<std::byte> buf(512);
  const auto start = std::chrono::steady_clock::now();
  // Sector 101 is the second of the slow range 100 to 101, so the delay must apply to a read
  // touching any part of it.
  ReadOutcome r = read_at(d, 101 * 512, buf.data(), 512);
  // Only a lower bound is checked: sleep_for waits at least the given time, but a busy machine may
  // add any amount to it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
  EXPECT_EQ(r.code, 0u);
  EXPECT_EQ(lba_of(buf.data()), 101u);
}

TEST_F(DiskFixture, ShortRangesCutSuccessfulReads) {
  Device d = open_ok(0, DiskAccess::Read);
  std::vector<std::byte> buf(16 * 512);
  // A read reaching into the range brings only the sectors before it; one starting inside brings none.
  ReadOutcome r = read_at(d, 296 * 512, buf.data(), 16 * 512);
  EXPECT_EQ(r.code, 0u);
  // The read covers sectors 296 to 311 and the range starts at 300, so 4 sectors, 2048 bytes,
  // arrive, and the code is still success.
  EXPECT_EQ(r.bytes, 4u * 512);
  EXPECT_EQ(lba_of(buf.data() + 3 * 512), 299u);
  EXPECT_EQ(read_at(d, 300 * 512, buf.data(), 512).bytes, 0u);
  EXPECT_EQ(read_at(d, 303 * 512, buf.data(), 16 * 512).bytes, 0u);
  // Sector 304 is the first after the range of four that starts at 300, so nothing is cut.
  EXPECT_EQ(read_at(d, 304 * 512, buf.data(), 16 * 512).bytes, 16u * 512);
  // A range with a read budget cuts that many reads of a handle, then answers in full.
  EXPECT_EQ(read_at(d, 392 * 512, buf.data(), 16 * 512).bytes, 8u * 512);
  r = read_at(d, 392 * 512, buf.data(), 16 * 512);
  // The first read used up the single cut that short_reads allows, so the same request now runs
  // through sector 400 and brings all 16 sectors.
  EXPECT_EQ(r.bytes, 16u * 512);
  EXPECT_EQ(lba_of(buf.data() + 8 * 512), 400u);
  Device other = open_ok(0, DiskAccess::Read);
  // Cuts are counted per handle, so a new handle meets the range afresh. This read starts right at
  // the range, which leaves 0 bytes in front of it.
  EXPECT_EQ(read_at(other, 400 * 512, buf.data(), 512).bytes, 0u);
}

TEST_F(DiskFixture, ReadAtRefusesWhatADiskRefuses) {
  Device d = open_ok(0, DiskAccess::Read);
  std::vector<std::byte> buf(4096);
  // Offset and length are checked separately against the logical sector size: here the offset 100
  // is no multiple of 512, on the next line the length is not.
  EXPECT_EQ(read_at(d, 100, buf.data(), 512).code, win::kInvalidParameter);
  EXPECT_EQ(read_at(d, 512, buf.data(), 100).code, win::kInvalidParameter);
  Device q = open_ok(0, DiskAccess::Query);
  // A Query handle holds no file descriptor, so it is refused before any read is tried.
  EXPECT_EQ(read_at(q, 0, buf.data(), 512).code, win::kAccessDenied);
  // A default-constructed Device has no Impl behind it, which read_at checks before anything else.
  Device none;
  EXPECT_EQ(read_at(none, 0, buf.data(), 512).code, win::kInvalidHandle);
  // At the end of the medium a read comes back short, then empty.
  ReadOutcome tail = read_at(d, 2046 * 512, buf.data(), 4096);
  EXPECT_EQ(tail.code, 0u);
  // Eight sectors are asked for from sector 2046, but the image has 2048, so two are left: 2 * 512
  // = 1024 bytes.
  EXPECT_EQ(tail.bytes, 1024u);
  EXPECT_EQ(read_at(d, 2048 * 512, buf.data(), 512).bytes, 0u);
  // 1u << 30 is a sector boundary far past the 1 MiB image; pread returns 0 there, which ends the
  // loop with a success code and no bytes.
  EXPECT_EQ(read_at(d, 1u << 30, buf.data(), 512).bytes, 0u);
}

TEST(PagesTest, PageAlignedAndZeroRefused) {
  EXPECT_EQ(alloc_pages(0).error(), win::kInvalidParameter);
  // 10000 bytes round up to three pages, 12288 bytes, and one more page in front holds the header
  // that free_pages reads.
  auto p = alloc_pages(10000);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(*p) % 4096, 0u);
  std::memset(*p, 0xAB, 10000);
  // The size handed back does not matter, as with VirtualFree.
  free_pages(*p, 0);
}

TEST(PagesTest, LargeBlocksStartOnHugePageBoundary) {
  // Large blocks are aligned for transparent huge pages; every byte is usable and the release takes it all.
  for (size_t bytes : {size_t{2} << 20, (size_t{5} << 20) + 123}) {
    // Both sizes reach the huge-page path. It maps an extra 2 MiB so that the start can move up to
    // a boundary, then unmaps what is left over on both sides. The second size, 5 MiB + 123 bytes,
    // rounds up to 5 MiB + 4096.
    auto p = alloc_pages(bytes);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*p) % (size_t{2} << 20), 0u);
    auto* b = static_cast<unsigned char*>(*p);
    std::memset(b, 0x5A, bytes);
    EXPECT_EQ(b[0], 0x5A);
    // The last requested byte must survive the trimming of the slack behind the block.
    EXPECT_EQ(b[bytes - 1], 0x5A);
    // The size argument is ignored: the header page directly in front of the block records the
    // base and total size of the mapping.
    free_pages(*p, 0);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Device control

std::vector<std::byte> property_query(uint32_t id) {
  // The vector starts zeroed, so every field but the property id stays 0.
  std::vector<std::byte> q(layout::property_query::kSize);
  layout::put_u32(q, layout::property_query::kPropertyId, id);
  return q;
}

std::string descriptor_text(std::span<const std::byte> b, size_t offset_field) {
  // The field holds the distance of the string from the start of the block, with 0 meaning that
  // there is no string.
  const uint32_t at = layout::get_u32(b, offset_field);
  if (at == 0) return {};
  // The string is read up to its terminating zero, so b must contain the terminator.
  return std::string(reinterpret_cast<const char*>(b.data() + at));
}

TEST_F(DiskFixture, StorageDescriptorCarriesTheDescribedIdentity) {
  Device d = open_ok(0, DiskAccess::Query);
  std::vector<std::byte> out(2048);
  auto n = device_control(d, Ioctl::StorageQueryProperty, property_query(0), out);
  ASSERT_TRUE(n.has_value());
  namespace D = layout::device_descriptor;
  // The buffer is larger than the descriptor, so the returned count and the size field agree; the
  // short buffer below makes them differ.
  EXPECT_EQ(layout::get_u32(out, D::kSize), *n);
  EXPECT_EQ(descriptor_text(out, D::kVendorIdOffset), "ACME");
  EXPECT_EQ(descriptor_text(out, D::kProductIdOffset), "VM Disk");
  EXPECT_EQ(descriptor_text(out, D::kProductRevisionOffset), "1.0");
  EXPECT_EQ(descriptor_text(out, D::kSerialNumberOffset), "S1");
  EXPECT_EQ(layout::get_u32(out, D::kBusType), 11u);
  EXPECT_EQ(static_cast<uint8_t>(out[D::kRemovableMedia]), 0);

  // Disk 1 denies data access but can be opened for queries. The out buffer is reused, so the
  // values checked next must have replaced those of disk 0.
  Device usb = open_ok(1, DiskAccess::Query);
  ASSERT_TRUE(device_control(usb, Ioctl::StorageQueryProperty, property_query(0), out).has_value());
  EXPECT_EQ(layout::get_u32(out, D::kBusType), 7u);
  EXPECT_EQ(static_cast<uint8_t>(out[D::kRemovableMedia]), 1);
  EXPECT_EQ(layout::get_u32(out, D::kVendorIdOffset), 0u);  // absent strings have no offset

  // A short buffer gets the start of the block; the size field still tells the whole.
  std::vector<std::byte> small(40);
  auto part = device_control(d, Ioctl::StorageQueryProperty, property_query(0), small);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(*part, 40u);
  EXPECT_GT(layout::get_u32(small, D::kSize), 40u);
}

TEST_F(DiskFixture, BusNamesBecomeBusTypeNumbers) {
  const std::pair<const char*, uint32_t> buses[] = {{"ata", 3},   {"usb", 7}, {"raid", 8},  {"sas", 10},
                                                    {"sata", 11}, {"sd", 12}, {"nvme", 17}, {"unknown", 0}};
  std::vector<std::byte> out(512);
  for (const auto& [name, number] : buses) {
    // Each round rewrites the description and opens a new handle, because an open one would keep
    // reporting the previous bus.
    description_["disks"][0]["bus"] = name;
    write();
    Device d = open_ok(0, DiskAccess::Query);
    ASSERT_TRUE(device_control(d, Ioctl::StorageQueryProperty, property_query(0), out).has_value());
    EXPECT_EQ(layout::get_u32(out, layout::device_descriptor::kBusType), number) << name;
  }
}

TEST_F(DiskFixture, AlignmentAndGeometry) {
  Device d = open_ok(0, DiskAccess::Query);
  std::vector<std::byte> out(552);
  auto a = device_control(d, Ioctl::StorageQueryProperty, property_query(6), out);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, layout::access_alignment::kSize);
  EXPECT_EQ(layout::get_u32(out, layout::access_alignment::kBytesPerLogicalSector), 512u);
  EXPECT_EQ(layout::get_u32(out, layout::access_alignment::kBytesPerPhysicalSector), 4096u);

  auto g = device_control(d, Ioctl::DiskGetDriveGeometryEx, {}, out);
  ASSERT_TRUE(g.has_value());
  EXPECT_GE(*g, layout::geometry_ex::kMinSize);
  // The size follows from the image file: 2048 sectors of 512 bytes are 1048576 bytes.
  EXPECT_EQ(layout::get_u64(out, layout::geometry_ex::kDiskSize), 2048u * 512);
  EXPECT_EQ(layout::get_u32(out, layout::geometry_ex::kBytesPerSector), 512u);
  EXPECT_EQ(layout::get_u32(out, layout::geometry_ex::kMediaType), 12u);

  std::vector<std::byte> tiny(16);
  // Geometry does not fit in 16 bytes and fails outright, whereas the storage descriptor query
  // hands out a truncated block.
  EXPECT_EQ(device_control(d, Ioctl::DiskGetDriveGeometryEx, {}, tiny).error(), win::kInsufficientBuffer);

  // The seek-penalty property tells a spinning disk from a solid-state one.
  ASSERT_EQ(device_control(d, Ioctl::StorageQueryProperty, property_query(7), out).value(), 12u);
  EXPECT_EQ(out[8], std::byte{1});
  // The handle d still holds the copy without this flag, hence the new handle below.
  description_["disks"][0]["ssd"] = true;
  write();
  Device ssd = open_ok(0, DiskAccess::Query);
  ASSERT_TRUE(device_control(ssd, Ioctl::StorageQueryProperty, property_query(7), out).has_value());
  EXPECT_EQ(out[8], std::byte{0});
  EXPECT_EQ(device_control(ssd, Ioctl::StorageQueryProperty, property_query(99), out).error(),
            win::kNotSupported);
}

TEST_F(DiskFixture, DescribedQueriesFail) {
  description_["disks"][0]["fail_queries"] = {"descriptor", "alignment", "geometry"};
  // The setting has two forms. The list of names above fails those queries with code 1; this pair
  // becomes a JSON object and gives the query its own code, 1117.
  description_["disks"][1]["fail_queries"] = {{"geometry", 1117}};
  write();
  Device d = open_ok(0, DiskAccess::Query);
  std::vector<std::byte> out(552);
  EXPECT_EQ(device_control(d, Ioctl::StorageQueryProperty, property_query(0), out).error(), 1u);
  EXPECT_EQ(device_control(d, Ioctl::StorageQueryProperty, property_query(6), out).error(), 1u);
  EXPECT_EQ(device_control(d, Ioctl::DiskGetDriveGeometryEx, {}, out).error(), 1u);
  Device d1 = open_ok(1, DiskAccess::Query);
  EXPECT_EQ(device_control(d1, Ioctl::DiskGetDriveGeometryEx, {}, out).error(), 1117u);
}

std::vector<std::byte> sendcmd(uint8_t command, uint8_t feature) {
  namespace S = layout::sendcmd_in;
  std::vector<std::byte> in(S::kSize);
  layout::put_u32(in, S::kBufferSize, 512);
  layout::put_u8(in, S::kFeaturesReg, feature);
  layout::put_u8(in, S::kSectorCountReg, 1);
  layout::put_u8(in, S::kSectorNumberReg, 1);
  // The two signature bytes are set only for the SMART command; an identify request leaves both
  // registers at 0.
  layout::put_u8(in, S::kCylLowReg, command == layout::kAtaSmart ? 0x4F : 0);
  layout::put_u8(in, S::kCylHighReg, command == layout::kAtaSmart ? 0xC2 : 0);
  layout::put_u8(in, S::kDriveHeadReg, 0xA0);
  layout::put_u8(in, S::kCommandReg, command);
  return in;
}

TEST_F(DiskFixture, SmartCommandsAnswerFromTheFiles) {
  Device d = open_ok(0, DiskAccess::ReadWrite);
  std::vector<std::byte> version(24);
  ASSERT_TRUE(device_control(d, Ioctl::SmartGetVersion, {}, version).has_value());
  EXPECT_NE(layout::get_u32(version, layout::smart_version::kCapabilities) & 0x4, 0u);

  std::vector<std::byte> out(layout::sendcmd_out::kSize);
  auto id = device_control(d, Ioctl::SmartRcvDriveData, sendcmd(layout::kAtaIdentify, 0), out);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, layout::sendcmd_out::kSize);
  EXPECT_EQ(out[layout::sendcmd_out::kData], std::byte{0x11});
  // Data bytes 0 and 511 are both checked, so an answer that copied only the start of the 512-byte
  // file would fail.
  EXPECT_EQ(out[layout::sendcmd_out::kData + 511], std::byte{0x11});
  ASSERT_TRUE(device_control(d, Ioctl::SmartRcvDriveData, sendcmd(layout::kAtaSmart, 0xD0), out).has_value());
  EXPECT_EQ(out[layout::sendcmd_out::kData], std::byte{0x22});
  // No thresholds file was described.
  EXPECT_EQ(device_control(d, Ioctl::SmartRcvDriveData, sendcmd(layout::kAtaSmart, 0xD1), out).error(), 1u);
  // A SMART command without the 4F C2 signature is aborted.
  auto unsigned_cmd = sendcmd(layout::kAtaSmart, 0xD0);
  // Clearing one of the two signature bytes is enough to have the command refused.
  layout::put_u8(unsigned_cmd, layout::sendcmd_in::kCylLowReg, 0);
  EXPECT_EQ(device_control(d, Ioctl::SmartRcvDriveData, unsigned_cmd, out).error(), 1u);
  // The pass-through needs read and write access.
  Device r = open_ok(0, DiskAccess::Read);
  EXPECT_EQ(device_control(r, Ioctl::SmartRcvDriveData, sendcmd(layout::kAtaIdentify, 0), out).error(),
            win::kAccessDenied);
  // A disk without S.M.A.R.T. data (behind a USB bridge) refuses the version query.
  description_["disks"][1]["deny_open"] = false;
  write();
  // The fixture sets deny_open on this disk, so without the edit above the ReadWrite open itself
  // would fail and the version query would not be reached.
  Device usb = open_ok(1, DiskAccess::ReadWrite);
  EXPECT_EQ(device_control(usb, Ioctl::SmartGetVersion, {}, version).error(), 1u);
}

std::vector<std::byte> nvme_query() {
  namespace Q = layout::nvme_query;
  std::vector<std::byte> b(Q::kBufferSize);
  layout::put_u32(b, Q::kPropertyId, layout::property_query::kStorageDeviceProtocolSpecificProperty);
  auto pd = std::span<std::byte>(b).subspan(Q::kProtocolData, Q::kProtocolDataSize);
  layout::put_u32(pd, Q::kProtocolType, Q::kProtocolTypeNvme);
  layout::put_u32(pd, Q::kDataType, Q::kDataTypeLogPage);
  layout::put_u32(pd, Q::kRequestValue, Q::kLogSmartHealth);
  // The offset counts from the start of the protocol data structure, not of the buffer. That
  // structure is 40 bytes long, so the log follows directly behind it.
  layout::put_u32(pd, Q::kDataOffset, 40);
  layout::put_u32(pd, Q::kDataLength, 512);
  return b;
}

TEST_F(DiskFixture, NvmeHealthLogComesBackInTheSameBuffer) {
  Device d = open_ok(0, DiskAccess::ReadWrite);
  // The request is overwritten by its own answer, so device_control must take what it needs from
  // the input before it writes the output.
  std::vector<std::byte> buf = nvme_query();
  // In and out are one buffer, as the core issues the query.
  auto n = device_control(d, Ioctl::StorageQueryProperty, buf, buf);
  ASSERT_TRUE(n.has_value());
  // The count covers everything in front of the log page as well as its 512 bytes.
  EXPECT_EQ(*n, layout::nvme_query::kLogPage + 512);
  EXPECT_EQ(buf[layout::nvme_query::kLogPage], std::byte{0x33});
  EXPECT_EQ(buf[layout::nvme_query::kLogPage + 511], std::byte{0x33});
  auto pd = std::span<const std::byte>(buf).subspan(layout::nvme_query::kProtocolData);
  EXPECT_EQ(layout::get_u32(pd, layout::nvme_query::kDataOffset), 40u);

  description_["disks"][1]["deny_open"] = false;
  write();
  Device usb = open_ok(1, DiskAccess::ReadWrite);
  std::vector<std::byte> again = nvme_query();
  // Disk 1 is described without an NVMe health log, so the same query is refused even though the
  // handle has full access.
  EXPECT_EQ(device_control(usb, Ioctl::StorageQueryProperty, again, again).error(), win::kNotSupported);
}

TEST_F(DiskFixture, VolumeExtents) {
  std::vector<std::byte> out(288);
  auto c = open_volume_for_query("C:");
  ASSERT_TRUE(c.has_value());
  auto n = device_control(*c, Ioctl::VolumeGetVolumeDiskExtents, {}, out);
  ASSERT_TRUE(n.has_value());
  namespace E = layout::disk_extents;
  EXPECT_EQ(layout::get_u32(out, E::kNumberOfDiskExtents), 1u);
  EXPECT_EQ(layout::get_u32(out, E::kFirstExtent + E::kDiskNumber), 0u);
  EXPECT_EQ(layout::get_u64(out, E::kFirstExtent + E::kStartingOffset), 65536u);
  EXPECT_EQ(layout::get_u64(out, E::kFirstExtent + E::kExtentLength), 262144u);
  // The device prefix and the colon are stripped before the lookup, so this form, "C:" and a bare
  // "C" all come down to one letter.
  auto e = open_volume_for_query("\\\\.\\E:");
  ASSERT_TRUE(e.has_value());
  // E is backed by a folder, so it opens as a volume but has no disk extents to report.
  EXPECT_EQ(device_control(*e, Ioctl::VolumeGetVolumeDiskExtents, {}, out).error(), 1u);
  EXPECT_EQ(open_volume_for_query("Q:").error(), win::kFileNotFound);
  // A volume spanning two disks lists both; a buffer for one says there is more.
  description_["volumes"][0] = {
      {"letter", "C"},
      {"extents",
       {{{"disk", 0}, {"offset", 512}, {"length", 1024}}, {{"disk", 1}, {"offset", 0}, {"length", 2048}}}}};
  write();
  // The handle c holds a copy of the one-extent volume, so the volume is opened again to see both
  // extents.
  auto span2 = open_volume_for_query("C");
  ASSERT_TRUE(span2.has_value());
  ASSERT_TRUE(device_control(*span2, Ioctl::VolumeGetVolumeDiskExtents, {}, out).has_value());
  EXPECT_EQ(layout::get_u32(out, E::kNumberOfDiskExtents), 2u);
  // Extents follow one another at a fixed stride: the second starts kExtentSize bytes after the
  // first.
  EXPECT_EQ(layout::get_u32(out, E::kFirstExtent + E::kExtentSize + E::kDiskNumber), 1u);
  std::vector<std::byte> one(32);
  EXPECT_EQ(device_control(*span2, Ioctl::VolumeGetVolumeDiskExtents, {}, one).error(), win::kMoreData);
}

// The writers' rule knows a disk by its key: an image deleted and made again at the same path, which on
// ext4 mostly gets the freed inode back, must not pass for the disk that was there before.
TEST_F(DiskFixture, AnImageMadeAnewIsAnotherDiskAHardLinkTheSame) {
  // A hard link is a second name for the same inode, so two disks at different paths share one
  // file.
  std::filesystem::create_hard_link(dir_ / "disk0.img", dir_ / "linked.img");
  description_["disks"][1] = {{"image", "linked.img"}};
  write();
  const auto before = disk_key(0);
  ASSERT_TRUE(before.has_value());
  const auto linked = disk_key(1);
  ASSERT_TRUE(linked.has_value());
  // Equal keys under two names show that the key is taken from the file and not from its path.
  EXPECT_EQ(*linked, *before);

  std::filesystem::remove(dir_ / "disk0.img");
  // Both names have to go: the inode is freed only with its last link, and a new image can get the
  // old number back only after that.
  std::filesystem::remove(dir_ / "linked.img");
  test::write_pattern_image(dir_ / "disk0.img", 2048);
  const auto after = disk_key(0);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, *before);
}

// ---------------------------------------------------------------------------------------------------------
// Loading

TEST(MachineLoadTest, MalformedDescriptionIsAMachineWithoutDisks) {
  test::TempDir dir;
  const char* bad[] = {"{ not json",
                       "[1, 2]",
                       R"({"disks": [{"model": "no image"}]})",
                       R"({"disks": [{"image": "a.img", "logical_sector": 1000}]})",
                       R"({"disks": [{"image": "a.img", "faults": [{"lba": "x"}]}]})",
                       R"({"volumes": [{"letter": "C", "disk": 3}]})",
                       R"({"volumes": [{"letter": "CC", "folder": "x"}]})"};
  // The image exists so that the cases naming it fail because of their bad field and not because
  // of a missing file.
  test::write_pattern_image(dir / "a.img", 8);
  int n = 0;
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Each text gets its own file, so no answer can come from an earlier case, and the path in the
    // error output belongs to this case alone.
    const auto path = dir / ("bad" + std::to_string(n++) + ".json");
    test::write_file(path, text);
    test::MachineScope scope(path);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(open_physical_drive(0, DiskAccess::Query).error(), win::kFileNotFound);
    // The repeated open is deliberate: it asks for the machine again, so that a second report
    // would show up in the captured output.
    EXPECT_EQ(open_physical_drive(0, DiskAccess::Query).error(), win::kFileNotFound);
    auto roots = logical_drive_strings(512);
    ASSERT_TRUE(roots.has_value());
    // Volumes are gone too: one bad entry leaves the whole machine empty, not just the part it
    // stands in.
    EXPECT_TRUE(roots->empty());
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Reported once, however often the machine is asked for.
    EXPECT_NE(err.find(path.string()), std::string::npos);
    // The first and the last occurrence coincide only if the path appears once. The check before
    // it is needed because both searches would also agree if the path were absent.
    EXPECT_EQ(err.find(path.string()), err.rfind(path.string()));
  }
}

TEST(MachineLoadTest, MissingDescriptionFileIsAMachineWithoutDisks) {
  test::TempDir dir;
  test::MachineScope scope(dir / "nowhere.json");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(open_physical_drive(0, DiskAccess::Query).error(), win::kFileNotFound);
  // The capture covers only the failed open, so the message must come from that first attempt to
  // load the file.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot read"), std::string::npos);
  // Once it appears, it is read.
  test::write_pattern_image(dir / "a.img", 8);
  test::write_json(dir / "nowhere.json", {{"disks", {{{"image", "a.img"}}}}});
  // The earlier failure must not stick: the scope is unchanged, and the file is found by this next
  // request.
  EXPECT_TRUE(open_physical_drive(0, DiskAccess::Query).has_value());
}

TEST(MachineLoadTest, SwitchingTheVariableOrTheFileSwitchesTheMachine) {
  test::TempDir dir;
  test::write_pattern_image(dir / "a.img", 8);
  // Both descriptions use the same image and differ only in how many disks they list, so whether
  // disk 1 opens tells which machine is active.
  test::write_json(dir / "one.json", {{"disks", {{{"image", "a.img"}}}}, {"volumes", json::array()}});
  test::write_json(dir / "two.json",
                   {{"disks", {{{"image", "a.img"}}, {{"image", "a.img"}}}}, {"volumes", json::array()}});
  {
    test::MachineScope one(dir / "one.json");
    EXPECT_TRUE(open_physical_drive(0, DiskAccess::Query).has_value());
    EXPECT_FALSE(open_physical_drive(1, DiskAccess::Query).has_value());
    // The inner scope takes over while the outer one is still alive, so the later one must win.
    test::MachineScope two(dir / "two.json");
    EXPECT_TRUE(open_physical_drive(1, DiskAccess::Query).has_value());
  }
  test::MachineScope one(dir / "one.json");
  // Disk 1 is gone again, which shows that nothing of the two-disk machine outlives its scope.
  EXPECT_FALSE(open_physical_drive(1, DiskAccess::Query).has_value());
  // Here the path stays the same and only the content changes, from one disk to three. Disk 2
  // opens only if the rewritten file is noticed without a new scope.
  test::write_json(dir / "one.json",
                   {{"disks", {{{"image", "a.img"}}, {{"image", "a.img"}}, {{"image", "a.img"}}}},
                    {"volumes", json::array()}});
  EXPECT_TRUE(open_physical_drive(2, DiskAccess::Query).has_value());
}

}  // namespace
}  // namespace velmora::platform
