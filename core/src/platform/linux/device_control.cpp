// The device-control blocks a Windows disk driver returns, built from the machine description.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "parse/parse_partitions.h"
#include "platform/linux/device_impl.h"
#include "platform/win_layouts.h"

namespace velmora::platform {

namespace {

namespace L = layout;
constexpr uint32_t kStorageDeviceSeekPenaltyProperty = 7;

// Looks up the error code the machine description injects for a named query. No entry means the
// request is answered normally.
std::optional<uint32_t> injected_failure(const std::map<std::string, uint32_t>& fails, const char* name) {
  auto it = fails.find(name);
  if (it == fails.end()) return std::nullopt;
  return it->second;
}

// An empty path and a file that cannot be opened both give no value, while an empty file gives an
// empty block. Callers turn the missing value into their own error code.
std::optional<std::vector<std::byte>> read_file(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::byte> out(bytes.size());
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

// Copies as much of a built block as the caller's buffer holds, as the driver does for descriptors.
uint32_t deliver(const std::vector<std::byte>& block, std::span<std::byte> out) {
  const size_t n = std::min(block.size(), out.size());
  std::memcpy(out.data(), block.data(), n);
  return static_cast<uint32_t>(n);
}

// Builds the fixed header followed by the disk's strings, each ended by a zero byte and found
// through an offset in the header. The block is built in full first, so its size field is right
// even when the caller receives only a part.
SysResult<uint32_t> device_descriptor(const machine::Disk& disk, std::span<std::byte> out) {
  std::vector<std::byte> block(L::device_descriptor::kHeaderSize);
  std::span<std::byte> b(block);
  auto add_string = [&](const std::string& text, size_t offset_field) {
    if (text.empty()) return;  // absent strings have offset 0
    // The string starts where the block ends now. A four-letter vendor takes five bytes with its
    // zero, so the model starts at the header size plus 5.
    const uint32_t at = static_cast<uint32_t>(block.size());
    for (char c : text) block.push_back(static_cast<std::byte>(c));
    block.push_back(std::byte{0});
    // Growing the vector may move its storage, so the span must be taken again before the offset
    // is written.
    b = std::span<std::byte>(block);
    L::put_u32(b, offset_field, at);
  };
  add_string(disk.vendor, L::device_descriptor::kVendorIdOffset);
  add_string(disk.model, L::device_descriptor::kProductIdOffset);
  add_string(disk.firmware, L::device_descriptor::kProductRevisionOffset);
  add_string(disk.serial, L::device_descriptor::kSerialNumberOffset);
  b = std::span<std::byte>(block);
  L::put_u32(b, L::device_descriptor::kVersion, L::device_descriptor::kHeaderSize);
  L::put_u32(b, L::device_descriptor::kSize, static_cast<uint32_t>(block.size()));
  L::put_u8(b, L::device_descriptor::kRemovableMedia, disk.removable ? 1 : 0);
  L::put_u32(b, L::device_descriptor::kBusType, disk.bus_type);
  L::put_u32(b, L::device_descriptor::kRawPropertiesLength, 0);
  // Eight bytes hold the version and size fields. A caller can ask with just those, read the full
  // size and come back with a larger buffer.
  if (out.size() < 8) return sys_fail(win::kInsufficientBuffer);
  return deliver(block, out);
}

SysResult<uint32_t> access_alignment(const machine::Disk& disk, std::span<std::byte> out) {
  // Unlike the device descriptor, this block is not delivered in part.
  if (out.size() < L::access_alignment::kSize) return sys_fail(win::kInsufficientBuffer);
  std::vector<std::byte> block(L::access_alignment::kSize);
  std::span<std::byte> b(block);
  L::put_u32(b, 0, L::access_alignment::kSize);
  L::put_u32(b, 4, L::access_alignment::kSize);
  L::put_u32(b, L::access_alignment::kBytesPerCacheLine, 64);
  L::put_u32(b, L::access_alignment::kBytesPerLogicalSector, disk.logical_sector);
  L::put_u32(b, L::access_alignment::kBytesPerPhysicalSector, disk.physical_sector);
  return deliver(block, out);
}

// Answers a protocol-specific query for the NVMe health log, the only one supported. The result is
// the request's protocol data, adjusted, followed by the log from the file named in the
// description.
SysResult<uint32_t> nvme_health(const machine::Disk& disk, const std::vector<std::byte>& in,
                                std::span<std::byte> out) {
  namespace Q = L::nvme_query;
  if (in.size() < Q::kLogPage) return sys_fail(win::kInvalidParameter);
  const auto pd = std::span<const std::byte>(in).subspan(Q::kProtocolData, Q::kProtocolDataSize);
  if (L::get_u32(pd, Q::kProtocolType) != Q::kProtocolTypeNvme ||
      L::get_u32(pd, Q::kDataType) != Q::kDataTypeLogPage ||
      L::get_u32(pd, Q::kRequestValue) != Q::kLogSmartHealth)
    return sys_fail(win::kNotSupported);
  // A disk with no log configured does not support the query, while a configured log that cannot
  // be read is an I/O error further down.
  if (disk.nvme_health_log.empty()) return sys_fail(win::kNotSupported);
  if (auto code = injected_failure(disk.fail_queries, "nvme")) return sys_fail(*code);
  auto log = read_file(disk.nvme_health_log);
  if (!log) return sys_fail(win::kIoDevice);
  const size_t total = Q::kLogPage + L::nvme_log::kSize;
  if (out.size() < total) return sys_fail(win::kInsufficientBuffer);
  std::vector<std::byte> block(total);
  std::span<std::byte> b(block);
  // Version and size both describe the part before the log; the log's own length goes into the
  // protocol data.
  L::put_u32(b, 0, static_cast<uint32_t>(Q::kLogPage));
  L::put_u32(b, 4, static_cast<uint32_t>(Q::kLogPage));
  // The request's protocol data is echoed back, and only the offset and length are then replaced.
  std::memcpy(block.data() + Q::kProtocolData, pd.data(), Q::kProtocolDataSize);
  auto out_pd = b.subspan(Q::kProtocolData, Q::kProtocolDataSize);
  // Counted from the start of the protocol data, not of the whole block, so the log follows
  // directly after it.
  L::put_u32(out_pd, Q::kDataOffset, static_cast<uint32_t>(Q::kProtocolDataSize));
  L::put_u32(out_pd, Q::kDataLength, static_cast<uint32_t>(L::nvme_log::kSize));
  // A longer file is cut to the log size, and a shorter one leaves the rest of the log zero.
  std::memcpy(block.data() + Q::kLogPage, log->data(), std::min(log->size(), L::nvme_log::kSize));
  return deliver(block, out);
}

SysResult<uint32_t> storage_query(const machine::Disk& disk, const std::vector<std::byte>& in,
                                  std::span<std::byte> out) {
  // The property id and the query type, read next, take up these eight bytes.
  if (in.size() < 8) return sys_fail(win::kInvalidParameter);
  const uint32_t property = L::get_u32(in, L::property_query::kPropertyId);
  const uint32_t query_type = L::get_u32(in, L::property_query::kQueryType);
  // Type 0 asks for the data itself. Other types, such as asking whether a property exists, are
  // refused.
  if (query_type != 0) return sys_fail(win::kInvalidParameter);
  switch (property) {
    case L::property_query::kStorageDeviceProperty:
      if (auto code = injected_failure(disk.fail_queries, "descriptor")) return sys_fail(*code);
      return device_descriptor(disk, out);
    case L::property_query::kStorageAccessAlignmentProperty:
      if (auto code = injected_failure(disk.fail_queries, "alignment")) return sys_fail(*code);
      return access_alignment(disk, out);
    case L::property_query::kStorageDeviceProtocolSpecificProperty:
      // The injected failure for this query is checked inside, after the request has been
      // validated.
      return nvme_health(disk, in, out);
    case kStorageDeviceSeekPenaltyProperty: {
      // DEVICE_SEEK_PENALTY_DESCRIPTOR: how Windows tells a solid-state disk without S.M.A.R.T. data.
      if (auto code = injected_failure(disk.fail_queries, "seek_penalty")) return sys_fail(*code);
      if (out.size() < 12) return sys_fail(win::kInsufficientBuffer);
      std::vector<std::byte> block(12);
      L::put_u32(block, 0, 12);
      L::put_u32(block, 4, 12);
      // The flag says whether seeking costs time: 0 for a solid-state disk, 1 for a rotating one.
      L::put_u8(block, 8, disk.ssd ? 0 : 1);
      return deliver(block, out);
    }
    default:
      return sys_fail(win::kNotSupported);
  }
}

// Reports the disk's size and a nominal geometry, and adds partition information only when the
// caller's buffer can hold all of it.
SysResult<uint32_t> geometry(const Device::Impl& d, std::span<std::byte> out) {
  if (auto code = injected_failure(d.disk.fail_queries, "geometry")) return sys_fail(*code);
  if (out.size() < L::geometry_ex::kMinSize) return sys_fail(win::kInsufficientBuffer);
  const uint32_t ls = d.disk.logical_sector;
  std::vector<std::byte> block(L::geometry_ex::kMinSize);
  std::span<std::byte> b(block);
  // Cylinders come from the fixed 255 heads and 63 sectors, rounded down. With 512-byte sectors
  // one cylinder is 8,225,280 bytes, so a disk of 1,000,000,000 bytes reports 121. The exact size
  // is given separately below.
  L::put_u64(b, L::geometry_ex::kCylinders, d.size / (uint64_t{255} * 63 * ls));
  L::put_u32(b, L::geometry_ex::kMediaType, d.disk.removable ? 11 : 12);
  L::put_u32(b, L::geometry_ex::kTracksPerCylinder, 255);
  L::put_u32(b, L::geometry_ex::kSectorsPerTrack, 63);
  L::put_u32(b, L::geometry_ex::kBytesPerSector, ls);
  L::put_u64(b, L::geometry_ex::kDiskSize, d.size);
  // DISK_PARTITION_INFO follows when there is room: its size, the style (0 MBR, 1 GPT, 2 RAW) and the MBR
  // signature or the GPT disk GUID.
  constexpr size_t kPartitionInfoSize = 24;
  // All or nothing: a buffer one byte too short for both parts gets the geometry alone, without an
  // error.
  if (out.size() >= block.size() + kPartitionInfoSize) {
    std::vector<std::byte> info(kPartitionInfoSize);
    std::span<std::byte> p(info);
    L::put_u32(p, 0, kPartitionInfoSize);
    // Stays RAW when the first sector does not parse as an MBR.
    uint32_t style = 2;
    // Reads a whole logical sector, and never less than the 512 bytes an MBR takes.
    const auto sector0 = machine::read_image(d.disk.image, 0, std::max<uint32_t>(ls, 512));
    if (auto mbr = parse_mbr(sector0)) {
      // A protective entry marks a GPT disk, so the style comes from the MBR alone. If the GPT
      // header does not parse, the style is still GPT and the GUID stays zero.
      if (mbr->has_protective_entry()) {
        style = 1;
        // The GPT header sits in the second logical sector: byte 512 on a disk with 512-byte
        // sectors, byte 4096 on one with 4096-byte sectors.
        if (auto header = parse_gpt_header(machine::read_image(d.disk.image, ls, ls)))
          std::memcpy(info.data() + 8, header->disk_guid.data(), 16);
      } else {
        style = 0;
        // The disk signature is stored at byte 440 of the MBR.
        L::put_u32(p, 8, L::get_u32(sector0, 440));
      }
    }
    L::put_u32(p, 4, style);
    block.insert(block.end(), info.begin(), info.end());
  }
  return deliver(block, out);
}

SysResult<uint32_t> smart_version(const Device::Impl& d, std::span<std::byte> out) {
  // Access is checked before SMART support, so a query-only handle gets the same answer whatever
  // the disk is.
  if (d.access == DiskAccess::Query) return sys_fail(win::kAccessDenied);
  if (!d.disk.smart) return sys_fail(win::kInvalidFunction);
  if (auto code = injected_failure(d.disk.fail_queries, "smart_version")) return sys_fail(*code);
  if (out.size() < L::smart_version::kSize) return sys_fail(win::kInsufficientBuffer);
  std::vector<std::byte> block(L::smart_version::kSize);
  std::span<std::byte> b(block);
  L::put_u8(b, L::smart_version::kVersion, 1);
  L::put_u8(b, L::smart_version::kRevision, 1);
  L::put_u8(b, L::smart_version::kIdeDeviceMap, 1);
  L::put_u32(b, L::smart_version::kCapabilities, 0x1 | 0x4);  // CAP_ATA_ID_CMD | CAP_SMART_CMD
  return deliver(block, out);
}

// Turns the ATA registers in the request into one of three files from the description (identify
// data, SMART data or thresholds) and returns that file as the drive's 512-byte answer.
SysResult<uint32_t> smart_command(const Device::Impl& d, const std::vector<std::byte>& in,
                                  std::span<std::byte> out) {
  // SMART_RCV_DRIVE_DATA needs read and write access to the device.
  if (d.access != DiskAccess::ReadWrite) return sys_fail(win::kAccessDenied);
  if (!d.disk.smart) return sys_fail(win::kInvalidFunction);
  // The drive number follows the registers in this structure, so an input that reaches it also
  // holds every register read below.
  if (in.size() <= L::sendcmd_in::kDriveNumber) return sys_fail(win::kInvalidParameter);
  if (out.size() < L::sendcmd_out::kSize) return sys_fail(win::kInsufficientBuffer);
  const auto reg = [&](size_t at) { return static_cast<uint8_t>(in[at]); };
  const uint8_t command = reg(L::sendcmd_in::kCommandReg);
  const uint8_t feature = reg(L::sendcmd_in::kFeaturesReg);
  // Stays null for a command or SMART feature not handled here, which is then refused as an
  // invalid function.
  const char* query = nullptr;
  const std::string* file = nullptr;
  if (command == L::kAtaIdentify) {
    query = "identify";
    file = &d.disk.smart->identify;
  } else if (command == L::kAtaSmart) {
    // A drive aborts a SMART command that lacks the 4F C2 signature in the cylinder registers.
    if (reg(L::sendcmd_in::kCylLowReg) != 0x4F || reg(L::sendcmd_in::kCylHighReg) != 0xC2)
      return sys_fail(win::kInvalidFunction);
    // The features register selects the SMART operation; the command byte is the same for both
    // reads.
    if (feature == L::kSmartReadData) {
      query = "smart_data";
      file = &d.disk.smart->data;
    } else if (feature == L::kSmartReadThresholds) {
      query = "thresholds";
      file = &d.disk.smart->thresholds;
    }
  }
  if (!query) return sys_fail(win::kInvalidFunction);
  if (auto code = injected_failure(d.disk.fail_queries, query)) return sys_fail(*code);
  auto data = read_file(*file);
  if (!data) return sys_fail(win::kInvalidFunction);
  std::vector<std::byte> block(L::sendcmd_out::kSize);
  std::span<std::byte> b(block);
  // The announced length is 512 whatever the file holds: a shorter file is padded with zeros and a
  // longer one is cut.
  L::put_u32(b, L::sendcmd_out::kBufferSize, 512);
  std::memcpy(block.data() + L::sendcmd_out::kData, data->data(), std::min<size_t>(data->size(), 512));
  return deliver(block, out);
}

// Lists the disk ranges a volume occupies. Missing media is reported before an injected failure,
// and a volume without extents is refused.
SysResult<uint32_t> volume_extents(const machine::Volume& v, std::span<std::byte> out) {
  namespace E = L::disk_extents;
  if (v.no_media) return sys_fail(win::kNotReady);
  if (auto code = injected_failure(v.fail_queries, "extents")) return sys_fail(*code);
  if (v.extents.empty()) return sys_fail(win::kInvalidFunction);
  // Room for at least one extent is required; with less, nothing is written.
  if (out.size() < E::kFirstExtent + E::kExtentSize) return sys_fail(win::kInsufficientBuffer);
  // Whole extents only, so a remainder too small for another one stays unused.
  const size_t fit = (out.size() - E::kFirstExtent) / E::kExtentSize;
  const size_t n = std::min(fit, v.extents.size());
  std::vector<std::byte> block(E::kFirstExtent + n * E::kExtentSize);
  std::span<std::byte> b(block);
  // The full count, not the number delivered. For a volume with three extents and room for one,
  // the buffer gets the count 3 and the first extent, and the call returns kMoreData, so the
  // caller can size its next buffer from the count.
  L::put_u32(b, E::kNumberOfDiskExtents, static_cast<uint32_t>(v.extents.size()));
  for (size_t i = 0; i < n; ++i) {
    auto e = b.subspan(E::kFirstExtent + i * E::kExtentSize, E::kExtentSize);
    L::put_u32(e, E::kDiskNumber, v.extents[i].disk);
    L::put_u64(e, E::kStartingOffset, v.extents[i].offset);
    L::put_u64(e, E::kExtentLength, v.extents[i].length);
  }
  // Delivered before the check below, because the caller needs the count even when the call fails.
  const uint32_t written = deliver(block, out);
  // Like the driver: the count says how many there are, and a buffer too small for all of them is an error.
  if (n < v.extents.size()) return sys_fail(win::kMoreData);
  return written;
}

}  // namespace

// Entry point for all control codes. A volume handle answers the extents request only and a disk
// handle everything else; a code sent to the wrong kind of handle is an invalid function.
SysResult<uint32_t> device_control(Device& device, Ioctl code, std::span<const std::byte> in,
                                   std::span<std::byte> out) {
  Device::Impl* d = device.impl();
  if (!d) return sys_fail(win::kInvalidHandle);
  // The input is copied first: callers may hand the same buffer as input and output.
  const std::vector<std::byte> input(in.begin(), in.end());
  // Decided before the switch, since the requests there read the disk description and not the
  // volume's.
  if (d->is_volume) {
    if (code != Ioctl::VolumeGetVolumeDiskExtents) return sys_fail(win::kInvalidFunction);
    return volume_extents(d->volume, out);
  }
  switch (code) {
    case Ioctl::StorageQueryProperty:
      return storage_query(d->disk, input, out);
    case Ioctl::DiskGetDriveGeometryEx:
      return geometry(*d, out);
    case Ioctl::SmartGetVersion:
      return smart_version(*d, out);
    case Ioctl::SmartRcvDriveData:
      return smart_command(*d, input, out);
    case Ioctl::VolumeGetVolumeDiskExtents:
      return sys_fail(win::kInvalidFunction);
  }
  // Reached only by a value that matches none of the cases above.
  return sys_fail(win::kInvalidFunction);
}

}  // namespace velmora::platform
