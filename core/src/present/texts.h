// The texts and thresholds the console and the native desktop both show: sizes, grouped counts, durations,
// the scan phases' labels, the confidence bands, the hex viewer's lines and the query the found-files list
// starts with. Where the two show a thing differently the function takes the front end. The page keeps its
// own JavaScript for the same rules; tests/cases/presentation.json holds the cases all three are held to.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "index/query.h"
#include "preview/preview.h"
#include "records/records.h"

namespace velmora {

// The programs that draw these texts.
enum class FrontEnd : uint8_t { Console, Native };

// "0 B", "1023 B", then one decimal in 1024-based units: "1.5 KB", "931.3 GB". The console's columns stop
// at TB ("1024.0 TB"), the native desktop goes on to PB. printf rounds the exact binary value, so a true half
// goes to the even digit (1280 bytes are "1.2 KB").
std::string size_text(uint64_t bytes, FrontEnd front);

// Decimal digits with "," between groups of three: 1234567 -> "1,234,567".
std::string grouped_count(uint64_t n);

// Hours (never wrapped), minutes and seconds, two digits each at least: "01:02:05", "100:00:00".
std::string hms_text(uint64_t seconds);

// Whole MB/s, an exact half going to the even number: "12 MB/s".
std::string speed_text(double mbps);

// "掃描完成：找到 1,234 個檔案，其中 56 個已刪除".
std::string scan_found_text(uint64_t files, uint64_t deleted);

// What a scan could not read, empty when it read everything. The console: "有 16 個磁區無法讀取；有 3
// 筆主檔案 表記錄已損毀，其中的檔案可能遺漏"; the native desktop: "16 個磁區無法讀取、3 筆 $MFT 記錄已損毀".
// The scan's damage notes follow the counts, each after "；".
std::string scan_loss_text(uint64_t bad_sectors, uint64_t damaged_records, FrontEnd front,
                           std::span<const std::string> damage_notes = {});

// "快速掃描 ($MFT)" in the console, "快速掃描 — 解析 $MFT" in the native desktop, and so on.
std::string_view scan_phase_label(ScanPhase phase, FrontEnd front);

// The band a record's confidence falls in, which colours its pill: 85 and above high, 50 and above medium.
enum class ConfidenceBand : uint8_t { High = 0, Medium = 1, Low = 2 };
inline constexpr uint8_t kHighConfidence = 85;
inline constexpr uint8_t kMediumConfidence = 50;
ConfidenceBand confidence_band(int confidence);

// The found-files list starts with the restorable records only, best first.
Query startup_query();

// The hex viewer: a header whose columns line up with the data rows below it, and one row as
// "00000010  41 42 …  …  |AB…|": the offset, the first and the second eight byte values each padded to 23
// columns, and the row's characters between bars.
extern const std::string_view kHexHeader;
std::string hex_line(const HexRow& row);

}  // namespace velmora
