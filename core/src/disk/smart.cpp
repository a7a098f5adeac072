/*
 * Turns raw drive health blocks into a SmartReport and fetches those blocks from a disk.
 * read_smart_report opens the disk and chooses which of two paths to try first. Each path issues
 * its device calls, checks that enough bytes came back, and hands plain byte spans to a rating
 * function that touches no device. Both ratings collect headline values first, then derive the
 * verdict, the score and the summary from them, so the verdict must be set before the summary is
 * chosen.
 */
#include "disk/smart.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "disk/device_read.h"
#include "platform/win_layouts.h"
#include "util/le_bytes.h"

namespace velmora {

namespace layout = platform::layout;

const std::array<SmartAttributeName, 32> SMART_ATTRIBUTE_NAMES = {{
    {1, "Raw Read Error Rate"},
    {2, "Throughput Performance"},
    {3, "Spin Up Time"},
    {4, "Start/Stop Count"},
    {5, "Reallocated Sector Count"},
    {7, "Seek Error Rate"},
    {8, "Seek Time Performance"},
    {9, "Power On Hours"},
    {10, "Spin Retry Count"},
    {12, "Power Cycle Count"},
    {184, "End-to-End Error"},
    {187, "Reported Uncorrectable Errors"},
    {188, "Command Timeout"},
    {189, "High Fly Writes"},
    {190, "Airflow Temperature"},
    {191, "G-Sense Error Rate"},
    {192, "Power-Off Retract Count"},
    {193, "Load/Unload Cycle Count"},
    {194, "Temperature"},
    {195, "Hardware ECC Recovered"},
    {196, "Reallocation Event Count"},
    {197, "Current Pending Sector Count"},
    {198, "Offline Uncorrectable"},
    {199, "UltraDMA CRC Error Count"},
    {200, "Write Error Rate"},
    {202, "Data Address Mark Errors"},
    {225, "Host Writes"},
    {231, "SSD Life Left"},
    {233, "Media Wearout Indicator"},
    {241, "Total LBAs Written"},
    {242, "Total LBAs Read"},
    {249, "NAND Writes"},
}};

std::string_view smart_health_text(SmartHealth health) {
  switch (health) {
    case SmartHealth::Good:
      return "good";
    case SmartHealth::Warning:
      return "warning";
    case SmartHealth::Critical:
      return "critical";
    case SmartHealth::Unsupported:
      return "unsupported";
  }
  return "unsupported";
}

std::string_view smart_attribute_name(uint8_t id) {
  for (const auto& entry : SMART_ATTRIBUTE_NAMES)
    if (entry.id == id) return entry.name;
  return "Vendor Specific";
}

// The flag is copied into each ATA row; neither the verdict nor the score looks at it.
bool is_critical_ata_attribute(uint8_t id) {
  return id == 5 || id == 184 || id == 196 || id == 197 || id == 198 || id == 231;
}

// Callers receive this as a success, so read_smart_report does not go on to the NVMe log after it.
// Every optional value stays empty, which tells "not reported" from zero.
SmartReport unsupported_smart_report() {
  SmartReport r;
  r.health = SmartHealth::Unsupported;
  r.score = 0;
  r.source = "none";
  r.summary = "此裝置不支援 S.M.A.R.T.（USB 外接盒的橋接晶片通常會阻擋 ATA 直通指令）";
  return r;
}

namespace {

// Little-endian unsigned of `width` bytes (at most 8).
uint64_t uint_at(std::span<const std::byte> b, size_t at, size_t width) {
  uint64_t v = 0;
  // Goes from the highest byte down, so bytes 34 12 give 0x1234. The decrement sits in the test so
  // that the unsigned index can stop after 0.
  for (size_t i = width; i-- > 0;) v = (v << 8) | byte_at(b, at + i);
  return v;
}

// Penalties can take the signed score below zero: four failing attributes and 5000 reallocated
// sectors give 100 - 120 - 40 = -60, reported as 0.
uint8_t clamp_score(int64_t s) { return static_cast<uint8_t>(std::clamp<int64_t>(s, 0, 100)); }

// ⌊log10 n⌋ for n > 0.
int64_t floor_log10(uint64_t n) {
  int64_t digits = 0;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

constexpr size_t kAtaSlots = 30;
constexpr size_t kAtaSlotSize = 12;
constexpr size_t kAtaFirstSlot = 2;
constexpr size_t kIdentifyRotationRate = 434;  // word 217

}  // namespace

Result<SmartReport> rate_ata_smart(std::optional<std::span<const std::byte>> identify,
                                   std::span<const std::byte> data,
                                   std::optional<std::span<const std::byte>> thresholds) {
  if (data.size() < kAtaBlockSize)
    return fail(CoreError::parse("S.M.A.R.T. 資料區塊只有 " + std::to_string(data.size()) + " bytes"));
  // A short optional block counts as missing instead of failing the rating, so the code below
  // indexes only full blocks.
  if (identify && identify->size() < kAtaBlockSize) identify.reset();
  if (thresholds && thresholds->size() < kAtaBlockSize) thresholds.reset();

  SmartReport r;
  r.source = "ata";
  // A rotation rate of 1 is the ATA code for a non-rotating medium. Without identify data is_ssd
  // stays empty, which is not the same as false.
  if (identify) r.is_ssd = uint_at(*identify, kIdentifyRotationRate, 2) == 1;

  for (size_t slot = 0; slot < kAtaSlots; ++slot) {
    const size_t at = kAtaFirstSlot + slot * kAtaSlotSize;
    const uint8_t id = byte_at(data, at);
    // An empty slot is skipped rather than ending the scan, because used slots may follow a gap.
    if (id == 0) continue;
    SmartAttribute a;
    a.id = id;
    a.name = std::string(smart_attribute_name(id));
    a.value = byte_at(data, at + 3);
    a.worst = byte_at(data, at + 4);
    // The raw field is bytes 5 to 10 of the slot. Its 48-bit limit is what keeps the sum and the
    // product below within 64 bits.
    a.raw = uint_at(data, at + 5, 6);
    if (thresholds) {
      // Thresholds are matched by id, not by slot index, so the two blocks may be ordered
      // differently. The first match wins; no match leaves the threshold at 0.
      for (size_t t = 0; t < kAtaSlots; ++t) {
        const size_t tat = kAtaFirstSlot + t * kAtaSlotSize;
        if (byte_at(*thresholds, tat) == id) {
          a.threshold = byte_at(*thresholds, tat + 1);
          break;
        }
      }
    }
    // Equality counts as failing: value 51 against threshold 51 fails. A threshold of 0 never
    // fails, even at value 0.
    a.failing = a.threshold != 0 && a.value <= a.threshold;
    a.critical = is_critical_ata_attribute(id);

    // When two ids feed the same field the later slot wins: 70 from id 194 followed by 45 from id
    // 190 reports 45.
    switch (id) {
      case 5:
        r.reallocated_sectors = a.raw;
        break;
      case 9:
        // The upper 16 bits can carry vendor data, so they are cut off: raw 0x123400000010 gives
        // 16 hours.
        r.power_on_hours = a.raw & 0xFFFFFFFFu;
        break;
      case 12:
        r.power_cycles = a.raw & 0xFFFFFFFFu;
        break;
      case 190:
      case 194:
        r.temperature_c = static_cast<int32_t>(a.raw & 0xFF);
        break;
      case 197:
        r.pending_sectors = a.raw;
        break;
      case 202:
      case 231:
      case 233:
        r.life_remaining = a.value;
        break;
      case 225:
      case 241:
      case 249:
        r.total_bytes_written = a.raw * 512;
        break;  // a 48-bit raw times 512 cannot overflow
      default:
        break;
    }
    r.attributes.push_back(std::move(a));
  }

  int64_t failing = 0;
  for (const auto& a : r.attributes) failing += a.failing ? 1 : 0;
  const uint64_t reallocated = r.reallocated_sectors.value_or(0);
  const uint64_t pending = r.pending_sectors.value_or(0);
  const uint64_t troubled = reallocated + pending;  // two 48-bit values: no overflow

  // Failing attributes outrank sector counts, so a drive with both is Critical and its summary
  // names the attributes.
  if (failing > 0)
    r.health = SmartHealth::Critical;
  else if (troubled > 0)
    r.health = SmartHealth::Warning;
  else
    r.health = SmartHealth::Good;

  int64_t s = 100 - 30 * failing;
  // Troubled sectors cost 10 points per decimal digit of their count: 8 costs 10, 10 costs 20, 150
  // costs 30.
  if (troubled > 0) s -= 10 * floor_log10(troubled) + 10;
  // Life caps the score instead of being subtracted, and heat is charged after the cap: life 50 at
  // 65 °C gives 50 - 10 = 40.
  if (r.life_remaining && static_cast<int64_t>(*r.life_remaining) < s) s = *r.life_remaining;
  if (r.temperature_c && *r.temperature_c >= 60) s -= 10;
  r.score = clamp_score(s);

  switch (r.health) {
    case SmartHealth::Good: {
      const uint64_t hours = r.power_on_hours.value_or(0);
      r.summary = "健康良好，無壞軌記錄，通電時間 " + std::to_string(hours) + " 小時（約 " +
                  std::to_string(hours / 24) + " 天）";
      break;
    }
    case SmartHealth::Warning:
      r.summary = "偵測到 " + std::to_string(reallocated) + " 個重配磁區、" + std::to_string(pending) +
                  " 個待處理磁區 — 建議先建立整碟映像再從映像救援";
      break;
    default: {
      std::string names;
      for (const auto& a : r.attributes) {
        if (!a.failing) continue;
        if (!names.empty()) names += "、";
        names += a.name;
      }
      r.summary = "屬性已跌破原廠門檻：" + names + " — 請勿繼續直接讀取此碟，立刻建立映像";
      break;
    }
  }
  return r;
}

Result<SmartReport> rate_nvme_health(std::span<const std::byte> log_page) {
  namespace nl = layout::nvme_log;
  if (log_page.size() < nl::kSize)
    return fail(CoreError::parse("NVMe 健康記錄只有 " + std::to_string(log_page.size()) + " bytes"));

  const uint8_t critical_warning = byte_at(log_page, nl::kCriticalWarning);
  const uint32_t kelvin = static_cast<uint32_t>(uint_at(log_page, nl::kCompositeTemperature, 2));
  const uint8_t spare = byte_at(log_page, nl::kAvailableSpare);
  const uint8_t spare_threshold = byte_at(log_page, nl::kAvailableSpareThreshold);
  const uint8_t used = byte_at(log_page, nl::kPercentageUsed);
  // The 128-bit counters are read as their low 64 bits.
  const uint64_t units_written = uint_at(log_page, nl::kDataUnitsWritten, 8);
  const uint64_t power_cycles = uint_at(log_page, nl::kPowerCycles, 8);
  const uint64_t power_on_hours = uint_at(log_page, nl::kPowerOnHours, 8);
  const uint64_t unsafe_shutdowns = uint_at(log_page, nl::kUnsafeShutdowns, 8);
  const uint64_t media_errors = uint_at(log_page, nl::kMediaErrors, 8);

  // The drive may report more than 100 percent used. Without the guard, 255 would give -155, which
  // narrows to 101.
  const uint8_t life = used > 100 ? 0 : static_cast<uint8_t>(100 - used);
  // An NVMe data unit is 1000 blocks of 512 bytes, so 2000000 units are 1.024e12 bytes.
  constexpr uint64_t kUnitBytes = 512000;
  const uint64_t bytes_written = units_written > std::numeric_limits<uint64_t>::max() / kUnitBytes
                                     ? std::numeric_limits<uint64_t>::max()
                                     : units_written * kUnitBytes;
  std::optional<int32_t> temperature;
  // Zero kelvin is taken as no reading, so the value stays empty; 318 K gives 45 °C.
  if (kelvin != 0) temperature = static_cast<int32_t>(kelvin) - 273;

  SmartReport r;
  // The verdict does not follow from the score: spare 9 under threshold 10 with 20 percent used is
  // Critical yet scores 80.
  if (critical_warning != 0 || spare < spare_threshold)
    r.health = SmartHealth::Critical;
  else if (media_errors > 0 || used >= 90)
    r.health = SmartHealth::Warning;
  else
    r.health = SmartHealth::Good;

  int64_t s = life;
  // The order of these steps matters. Life 90 with a critical warning is capped to 25, and heat
  // then takes it to 10; charging heat first would end at 25.
  if (media_errors > 0) s = std::max<int64_t>(0, s - 20);
  if (critical_warning != 0) s = std::min<int64_t>(s, 25);
  if (temperature && *temperature >= 70) s = std::max<int64_t>(0, s - 15);
  r.score = clamp_score(s);

  switch (r.health) {
    case SmartHealth::Critical: {
      char hex[8];
      std::snprintf(hex, sizeof hex, "%02X", critical_warning);
      r.summary = std::string("NVMe 回報嚴重警告 (0x") + hex + ")，備用區塊 " + std::to_string(spare) +
                  "% — 請立刻建立整碟映像後再救援";
      break;
    }
    case SmartHealth::Warning:
      r.summary = "偵測到 " + std::to_string(media_errors) + " 筆媒體錯誤，壽命已使用 " +
                  std::to_string(used) + "% — 建議先映像";
      break;
    default: {
      char tb[64];
      std::snprintf(tb, sizeof tb, "%.1f", static_cast<double>(bytes_written) / 1e12);
      r.summary = "健康良好，壽命剩餘 " + std::to_string(life) + "%，已寫入 " + tb + " TB";
      break;
    }
  }

  r.temperature_c = temperature;
  r.power_on_hours = power_on_hours;
  r.power_cycles = power_cycles;
  r.pending_sectors = media_errors;
  r.total_bytes_written = bytes_written;
  r.life_remaining = life;
  r.is_ssd = true;
  r.source = "nvme";

  // The log has no normalised values, so value and worst are fixed at 100 and the threshold at 0;
  // failing is therefore passed in, not derived from them. Names are passed too, because an id can
  // mean something else in the ATA table, as 5 does.
  auto row = [&](uint8_t id, const char* name, uint64_t raw, bool failing, bool critical) {
    r.attributes.push_back(SmartAttribute{id, name, 100, 100, 0, raw, failing, critical});
  };
  row(1, "Critical Warning", critical_warning, critical_warning != 0, true);
  row(5, "Available Spare %", spare, spare < spare_threshold, true);
  row(9, "Power On Hours", power_on_hours, false, false);
  row(12, "Power Cycle Count", power_cycles, false, false);
  // A raw value is unsigned, so a reading below 0 °C shows as 0 here; temperature_c keeps the real value.
  row(194, "Composite Temperature", temperature && *temperature > 0 ? static_cast<uint64_t>(*temperature) : 0,
      false, false);
  row(231, "Percentage Used", used, used >= 90, true);
  row(241, "Data Units Written", units_written, false, false);
  row(172, "Media Errors", media_errors, media_errors != 0, true);
  row(173, "Unsafe Shutdowns", unsafe_shutdowns, false, false);
  return r;
}

// ---------------------------------------------------------------------------------------------------------
// Device calls

Result<std::array<std::byte, kAtaBlockSize>> read_ata_smart(platform::Device& handle, uint8_t command,
                                                            uint8_t feature) {
  namespace in = layout::sendcmd_in;
  namespace out = layout::sendcmd_out;
  std::array<std::byte, in::kSize> input{};
  layout::put_u32(input, in::kBufferSize, kAtaBlockSize);
  layout::put_u8(input, in::kFeaturesReg, feature);
  layout::put_u8(input, in::kSectorCountReg, 1);
  layout::put_u8(input, in::kSectorNumberReg, 1);
  const bool smart = command == layout::kAtaSmart;
  // ATA requires the signature 0x4F and 0xC2 in these two registers for a SMART command; other
  // commands get zeros.
  layout::put_u8(input, in::kCylLowReg, smart ? 0x4F : 0);
  layout::put_u8(input, in::kCylHighReg, smart ? 0xC2 : 0);
  layout::put_u8(input, in::kDriveHeadReg, 0xA0);
  layout::put_u8(input, in::kCommandReg, command);
  layout::put_u8(input, in::kDriveNumber, 0);

  std::array<std::byte, out::kSize> output{};
  auto got = platform::device_control(handle, platform::Ioctl::SmartRcvDriveData, input, output);
  if (!got) return fail(CoreError::win32("DeviceIoControl(SMART_RCV_DRIVE_DATA)", got.error()));
  // The output array starts zeroed, so a partial answer must fail here or its empty tail would be
  // rated as drive data.
  if (*got < out::kSize) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", command);
    return fail(
        CoreError::parse(std::string("ATA 指令 0x") + hex + " 只回傳 " + std::to_string(*got) + " bytes"));
  }
  std::array<std::byte, kAtaBlockSize> block{};
  std::copy_n(output.begin() + out::kData, kAtaBlockSize, block.begin());
  return block;
}

Result<SmartReport> parse_ata_smart(platform::Device& handle) {
  std::array<std::byte, layout::smart_version::kSize> version{};
  // A refused version query ends as a successful "unsupported" report, while a failed data read
  // below is an error. Only the error lets read_smart_report try another path.
  if (!platform::device_control(handle, platform::Ioctl::SmartGetVersion, {}, version))
    return unsupported_smart_report();

  auto identify = read_ata_smart(handle, layout::kAtaIdentify, 0);
  auto data = read_ata_smart(handle, layout::kAtaSmart, layout::kSmartReadData);
  if (!data) return fail(std::move(data).error());
  auto thresholds = read_ata_smart(handle, layout::kAtaSmart, layout::kSmartReadThresholds);

  std::optional<std::span<const std::byte>> identify_block;
  // The spans point into the results above, which must stay alive until the rating returns. A
  // failed identify or threshold read only leaves its span empty.
  if (identify) identify_block = std::span<const std::byte>(*identify);
  std::optional<std::span<const std::byte>> threshold_block;
  if (thresholds) threshold_block = std::span<const std::byte>(*thresholds);
  return rate_ata_smart(identify_block, *data, threshold_block);
}

Result<SmartReport> read_nvme_health(platform::Device& handle) {
  namespace q = layout::nvme_query;
  std::array<std::byte, q::kBufferSize> input{};
  layout::put_u32(input, q::kPropertyId, layout::property_query::kStorageDeviceProtocolSpecificProperty);
  layout::put_u32(input, q::kQueryType, 0);
  layout::put_u32(input, q::kProtocolData + q::kProtocolType, q::kProtocolTypeNvme);
  layout::put_u32(input, q::kProtocolData + q::kDataType, q::kDataTypeLogPage);
  layout::put_u32(input, q::kProtocolData + q::kRequestValue, q::kLogSmartHealth);
  layout::put_u32(input, q::kProtocolData + q::kRequestSubValue, 0);
  // Windows counts this offset from the start of the protocol data structure, not from the start
  // of the buffer.
  layout::put_u32(input, q::kProtocolData + q::kDataOffset, q::kProtocolDataSize);
  layout::put_u32(input, q::kProtocolData + q::kDataLength, layout::nvme_log::kSize);

  // Windows takes one buffer as input and output; the layer's interface has two, so the query goes out as
  // a copy and the answer comes back into the original.
  std::array<std::byte, q::kBufferSize> buffer = input;
  auto got = platform::device_control(handle, platform::Ioctl::StorageQueryProperty, input, buffer);
  if (!got) return fail(CoreError::win32("DeviceIoControl(NVMe health log)", got.error()));
  // A short answer would rate zeroed bytes as a healthy new drive.
  const size_t returned = std::min<size_t>(*got, buffer.size());
  if (returned < q::kLogPage + layout::nvme_log::kSize)
    return fail(CoreError::parse("NVMe 健康記錄只回傳 " + std::to_string(*got) + " bytes"));
  return rate_nvme_health(std::span<const std::byte>(buffer).subspan(q::kLogPage, layout::nvme_log::kSize));
}

Result<SmartReport> read_smart_report(uint32_t disk_number, std::string_view bus_type) {
  auto opened = platform::open_physical_drive(disk_number, platform::DiskAccess::ReadWrite);
  if (!opened) {
    // Only a denied open becomes admin_required; an absent disk keeps its Win32 code and operation
    // name.
    if (opened.error() == platform::win::kAccessDenied) return fail(CoreError::admin_required());
    return fail(CoreError::win32("CreateFileW(smart)", opened.error()));
  }
  platform::Device& handle = *opened;
  if (bus_type == "nvme") {
    auto nvme = read_nvme_health(handle);
    if (nvme) return nvme;
    // The NVMe error is dropped here, so when both paths fail the caller sees the ATA one.
    return parse_ata_smart(handle);
  }
  auto ata = parse_ata_smart(handle);
  // An "unsupported" report also counts as success, so a bridge that refuses the version query is
  // never asked for an NVMe log.
  if (ata) return ata;
  return read_nvme_health(handle);
}

}  // namespace velmora
