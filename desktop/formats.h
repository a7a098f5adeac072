// The texts only the native desktop shows: times of day, file dates, the categories' icons, the health
// labels, the restore summary and the hex viewer's information line. Sizes, counts, durations, speeds, the
// scan phases, what a scan found and lost, and the hex lines it shares with the console (present/texts.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "disk/smart.h"
#include "present/texts.h"
#include "preview/preview.h"
#include "records/records.h"

namespace velmora::desktop {

// "UTC 13:05" for a time in seconds since 1970 (UTC); a time before 1970 counts as 0.
std::string clock_text(int64_t unix_seconds);
// "2023/11/14 22:13" (UTC), or "—" for a time of 0 or before.
std::string modified_text(int64_t unix_seconds);

// The icon id of a category: "image", "video", "audio", "file", "archive", "database", "gear", "package".
std::string_view category_icon_id(FileCategory category);
// The health label and level of a report's state: ("健康", 0), ("注意", 1), ("危險", 2), ("", 3).
std::pair<std::string, int> health_label(SmartHealth health);
// "成功 1 · 部分 0 · 失敗 2 · 跳過 0".
std::string restore_summary_text(uint64_t ok, uint64_t partial, uint64_t failed, uint64_t skipped);
// The line the summary gains when another file overwrote some restored files; empty for none.
std::string overwritten_files_text(uint64_t files);
// "\n2 個檔案的內容有部分或全部不在此磁碟上（例如只存在雲端），無法完整救回"; empty for none.
std::string elsewhere_files_text(uint64_t files);
// The line after the counts of a restore that was stopped before it came to every file: how many it did
// not come to.
std::string stopped_restore_text(uint64_t total, uint64_t done);

// "位移 0x0000100000 · LBA 2,048 · 磁區 512 bytes · 已讀 4096 bytes".
std::string hex_info_text(const PreviewResult& preview);

// ASCII upper case; other bytes unchanged.
std::string upper_ascii(std::string_view text);

}  // namespace velmora::desktop
