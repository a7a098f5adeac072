// Byte layouts of the Windows device-control blocks that cross the platform layer. The core parses and
// builds these blocks itself; the Windows layer passes them to the driver unchanged and the Linux layer
// builds the same bytes from its machine description. All fields are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "util/le_bytes.h"

namespace velmora::platform::layout {

// Field access under this layer's names; a field that does not fit the block reads 0 and is not written.
inline uint16_t get_u16(std::span<const std::byte> b, size_t at) { return le16(b, at); }
inline uint32_t get_u32(std::span<const std::byte> b, size_t at) { return le32(b, at); }
inline uint64_t get_u64(std::span<const std::byte> b, size_t at) { return le64(b, at); }
inline void put_u8(std::span<std::byte> b, size_t at, uint8_t v) { put_byte(b, at, v); }
inline void put_u32(std::span<std::byte> b, size_t at, uint32_t v) { put_le32(b, at, v); }
inline void put_u64(std::span<std::byte> b, size_t at, uint64_t v) { put_le64(b, at, v); }

// STORAGE_PROPERTY_QUERY (input of IOCTL_STORAGE_QUERY_PROPERTY): 12 bytes.
namespace property_query {
constexpr size_t kPropertyId = 0;  // 0 device, 6 access alignment, 50 protocol specific
constexpr size_t kQueryType = 4;   // 0 standard query
constexpr size_t kSize = 12;
constexpr uint32_t kStorageDeviceProperty = 0;
constexpr uint32_t kStorageAccessAlignmentProperty = 6;
constexpr uint32_t kStorageDeviceSeekPenaltyProperty = 7;
constexpr uint32_t kStorageDeviceProtocolSpecificProperty = 50;
}  // namespace property_query

// DEVICE_SEEK_PENALTY_DESCRIPTOR: Version, Size, then the IncursSeekPenalty byte.
namespace seek_penalty {
constexpr size_t kIncursSeekPenalty = 8;
constexpr size_t kSize = 12;
}  // namespace seek_penalty

// STORAGE_DEVICE_DESCRIPTOR: 40 bytes of header, strings follow at the given offsets.
namespace device_descriptor {
constexpr size_t kVersion = 0;
constexpr size_t kSize = 4;
constexpr size_t kRemovableMedia = 10;
constexpr size_t kVendorIdOffset = 12;
constexpr size_t kProductIdOffset = 16;
constexpr size_t kProductRevisionOffset = 20;
constexpr size_t kSerialNumberOffset = 24;
constexpr size_t kBusType = 28;
constexpr size_t kRawPropertiesLength = 32;
constexpr size_t kHeaderSize = 40;
}  // namespace device_descriptor

// STORAGE_ACCESS_ALIGNMENT_DESCRIPTOR: 28 bytes.
namespace access_alignment {
constexpr size_t kBytesPerCacheLine = 8;
constexpr size_t kBytesOffsetForCacheAlignment = 12;
constexpr size_t kBytesPerLogicalSector = 16;
constexpr size_t kBytesPerPhysicalSector = 20;
constexpr size_t kBytesOffsetForSectorAlignment = 24;
constexpr size_t kSize = 28;
}  // namespace access_alignment

// DISK_GEOMETRY_EX: DISK_GEOMETRY (24 bytes), DiskSize, then partition and detection data.
namespace geometry_ex {
constexpr size_t kCylinders = 0;
constexpr size_t kMediaType = 8;  // 12 fixed media, 11 removable media
constexpr size_t kTracksPerCylinder = 12;
constexpr size_t kSectorsPerTrack = 16;
constexpr size_t kBytesPerSector = 20;
constexpr size_t kDiskSize = 24;
constexpr size_t kMinSize = 32;
// DISK_PARTITION_INFO, when the answer holds it: its size, the style (0 MBR, 1 GPT, 2 RAW), then the MBR
// disk signature (and checksum) or the GPT disk GUID.
constexpr size_t kPartitionInfoSize = 32;
constexpr size_t kPartitionStyle = 36;
constexpr size_t kDiskId = 40;
constexpr size_t kPartitionInfoBytes = 24;
}  // namespace geometry_ex

// VOLUME_DISK_EXTENTS: count, padding, then 24-byte DISK_EXTENT records.
namespace disk_extents {
constexpr size_t kNumberOfDiskExtents = 0;
constexpr size_t kFirstExtent = 8;
constexpr size_t kExtentSize = 24;
constexpr size_t kDiskNumber = 0;      // within an extent
constexpr size_t kStartingOffset = 8;  // within an extent
constexpr size_t kExtentLength = 16;   // within an extent
}  // namespace disk_extents

// GETVERSIONINPARAMS (output of SMART_GET_VERSION): 24 bytes.
namespace smart_version {
constexpr size_t kSize = 24;
constexpr size_t kVersion = 0;
constexpr size_t kRevision = 1;
constexpr size_t kIdeDeviceMap = 3;
constexpr size_t kCapabilities = 4;
}  // namespace smart_version

// SENDCMDINPARAMS (input of SMART_RCV_DRIVE_DATA), packed: buffer size, IDEREGS, drive number, buffer.
namespace sendcmd_in {
constexpr size_t kBufferSize = 0;
constexpr size_t kFeaturesReg = 4;
constexpr size_t kSectorCountReg = 5;
constexpr size_t kSectorNumberReg = 6;
constexpr size_t kCylLowReg = 7;
constexpr size_t kCylHighReg = 8;
constexpr size_t kDriveHeadReg = 9;
constexpr size_t kCommandReg = 10;
constexpr size_t kDriveNumber = 12;
constexpr size_t kSize = 547;
}  // namespace sendcmd_in

// SENDCMDOUTPARAMS: buffer size, DRIVERSTATUS (12 bytes), then the 512 data bytes.
namespace sendcmd_out {
constexpr size_t kBufferSize = 0;
constexpr size_t kDriverError = 4;
constexpr size_t kIdeError = 5;
constexpr size_t kData = 16;
constexpr size_t kSize = 528;
}  // namespace sendcmd_out

// ATA commands and SMART features sent through SMART_RCV_DRIVE_DATA.
constexpr uint8_t kAtaIdentify = 0xEC;
constexpr uint8_t kAtaSmart = 0xB0;
constexpr uint8_t kSmartReadData = 0xD0;
constexpr uint8_t kSmartReadThresholds = 0xD1;

// The NVMe health-log query: STORAGE_PROPERTY_QUERY header (8 bytes) then STORAGE_PROTOCOL_SPECIFIC_DATA
// (40 bytes); the same buffer comes back as STORAGE_PROTOCOL_DATA_DESCRIPTOR (Version, Size, then the
// protocol-specific data), with the log page ProtocolDataOffset bytes after the protocol-specific data.
namespace nvme_query {
constexpr size_t kPropertyId = 0;
constexpr size_t kQueryType = 4;
constexpr size_t kProtocolData = 8;  // STORAGE_PROTOCOL_SPECIFIC_DATA, in input and output alike
constexpr size_t kProtocolType = 0;  // within the protocol data: 3 NVMe
constexpr size_t kDataType = 4;      // 2 log page
constexpr size_t kRequestValue = 8;  // 2 SMART / health information
constexpr size_t kRequestSubValue = 12;
constexpr size_t kDataOffset = 16;  // 40
constexpr size_t kDataLength = 20;  // 512
constexpr size_t kProtocolDataSize = 40;
constexpr size_t kLogPage = kProtocolData + kProtocolDataSize;  // 48
constexpr size_t kBufferSize = 564;
constexpr uint32_t kProtocolTypeNvme = 3;
constexpr uint32_t kDataTypeLogPage = 2;
constexpr uint32_t kLogSmartHealth = 2;
}  // namespace nvme_query

// Offsets in the 512-byte NVMe SMART / Health Information log page (log identifier 02h).
namespace nvme_log {
constexpr size_t kCriticalWarning = 0;
constexpr size_t kCompositeTemperature = 1;  // u16, Kelvin
constexpr size_t kAvailableSpare = 3;
constexpr size_t kAvailableSpareThreshold = 4;
constexpr size_t kPercentageUsed = 5;
constexpr size_t kDataUnitsRead = 32;  // 128-bit counters from here on
constexpr size_t kDataUnitsWritten = 48;
constexpr size_t kPowerCycles = 112;
constexpr size_t kPowerOnHours = 128;
constexpr size_t kUnsafeShutdowns = 144;
constexpr size_t kMediaErrors = 160;
constexpr size_t kSize = 512;
}  // namespace nvme_log

}  // namespace velmora::platform::layout
