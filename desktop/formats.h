// The texts the native desktop shows: sizes, counts, times of day, durations, speeds, file dates, the
// labels of scan phases and categories, and the hex viewer's lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "disk/smart.h"
#include "preview/preview.h"
#include "records/records.h"

namespace velmora::desktop {

// "0 B", "1023 B", then one decimal in 1024-based units up to PB ("1.2 KB", "1024.0 PB").
std::string format_size(uint64_t bytes);
// Decimal digits with a comma every three ("1,234,567").
std::string format_count(uint64_t n);
// "UTC 13:05" for a time in seconds since 1970 (UTC); a time before 1970 counts as 0.
std::string clock_text(int64_t unix_seconds);
// Hours (not wrapped at 24), minutes and seconds, two digits each at least: "100:00:00".
std::string duration_text(uint64_t seconds);
// Whole MB/s, an exact half going to the even number: "12 MB/s".
std::string speed_text(double mbps);
// What a scan could not read, as one clause: " 16 個磁區無法讀取、3 筆 $MFT 記錄已損毀"; empty when it read
// everything.
std::string scan_loss_clause(const ScanStatus& s);
// "2023/11/14 22:13" (UTC), or "—" for a time of 0 or before.
std::string modified_text(int64_t unix_seconds);

std::string_view scan_phase_label(ScanPhase phase);
// The icon id of a category: "image", "video", "audio", "file", "archive", "database", "gear", "package".
std::string_view category_icon_id(FileCategory category);
// The health label and level of a report's state: ("健康", 0), ("注意", 1), ("危險", 2), ("", 3).
std::pair<std::string, int> health_label(SmartHealth health);
// "成功 1 · 部分 0 · 失敗 2 · 跳過 0".
std::string restore_summary_text(uint64_t ok, uint64_t partial, uint64_t failed, uint64_t skipped);

// The hex viewer: a header whose columns line up with the data rows below it.
extern const std::string_view kHexHeader;
// "00000010  41 42 …  …  |AB…|": the offset, the first and the second eight byte values each padded to 23
// columns, and the row's characters between bars.
std::string hex_line(const HexRow& row);
// "位移 0x0000100000 · LBA 2,048 · 磁區 512 bytes · 已讀 4096 bytes".
std::string hex_info_text(const PreviewResult& preview);

// ASCII upper case; other bytes unchanged.
std::string upper_ascii(std::string_view text);

}  // namespace velmora::desktop
