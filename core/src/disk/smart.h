// Disk health from ATA S.M.A.R.T. or the NVMe SMART / Health Information log: a verdict, a score, the
// headline values and one sentence telling the user what to do. The rating is split from the device calls:
// rate_ata_smart and rate_nvme_health are pure functions over the blocks a drive returns.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"
#include "platform/platform.h"

namespace velmora {

enum class SmartHealth : uint8_t { Good = 0, Warning = 1, Critical = 2, Unsupported = 3 };

// "good", "warning", "critical", "unsupported".
std::string_view smart_health_text(SmartHealth health);

struct SmartAttribute {
  uint8_t id = 0;
  std::string name;
  uint8_t value = 0;  // current normalised value
  uint8_t worst = 0;
  uint8_t threshold = 0;  // 0 when unknown
  uint64_t raw = 0;       // ATA: the 48-bit raw value
  bool failing = false;
  bool critical = false;  // the attribute matters for data safety

  bool operator==(const SmartAttribute&) const = default;
};

struct SmartReport {
  SmartHealth health = SmartHealth::Unsupported;
  uint8_t score = 0;  // 0 to 100
  std::optional<int32_t> temperature_c;
  std::optional<uint64_t> power_on_hours;
  std::optional<uint64_t> power_cycles;
  std::optional<uint64_t> reallocated_sectors;  // ATA attribute 5; absent for NVMe
  std::optional<uint64_t> pending_sectors;      // ATA attribute 197; NVMe media and data integrity errors
  std::optional<uint64_t> total_bytes_written;
  std::optional<uint8_t> life_remaining;  // percent
  std::optional<bool> is_ssd;
  std::string summary;
  std::vector<SmartAttribute> attributes;  // in the order read
  std::string source;                      // "ata", "nvme" or "none"

  bool operator==(const SmartReport&) const = default;
};

struct SmartAttributeName {
  uint8_t id;
  std::string_view name;
};
// ATA attribute names by id; any other id is "Vendor Specific".
extern const std::array<SmartAttributeName, 32> SMART_ATTRIBUTE_NAMES;
std::string_view smart_attribute_name(uint8_t id);
// Ids that matter for data safety: 5, 184, 196, 197, 198, 231.
bool is_critical_ata_attribute(uint8_t id);

constexpr size_t kAtaBlockSize = 512;

// The report of a disk that refuses ATA pass-through (typical behind USB bridges).
SmartReport unsupported_smart_report();

// Rates the ATA blocks: `identify` (IDENTIFY DEVICE, absent when the command failed), `data` (SMART READ
// DATA) and `thresholds` (SMART READ THRESHOLDS, absent when the command failed). Each present block must
// hold 512 bytes.
Result<SmartReport> rate_ata_smart(std::optional<std::span<const std::byte>> identify,
                                   std::span<const std::byte> data,
                                   std::optional<std::span<const std::byte>> thresholds);

// Rates a 512-byte NVMe SMART / Health Information log page.
Result<SmartReport> rate_nvme_health(std::span<const std::byte> log_page);

// One ATA command through SMART_RCV_DRIVE_DATA: the 512 data bytes.
Result<std::array<std::byte, kAtaBlockSize>> read_ata_smart(platform::Device& handle, uint8_t command,
                                                            uint8_t feature);
// The whole ATA path: version check, identify, data, thresholds, rating.
Result<SmartReport> parse_ata_smart(platform::Device& handle);
// The NVMe health log through the protocol-specific storage query.
Result<SmartReport> read_nvme_health(platform::Device& handle);

// Opens the disk for its health data and reads it by the bus type: NVMe first for "nvme", ATA first for
// every other bus, the other path only when the first one fails.
Result<SmartReport> read_smart_report(uint32_t disk_number, std::string_view bus_type);

}  // namespace velmora
