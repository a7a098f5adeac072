#include "formats.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace velmora::desktop {

std::string clock_text(int64_t unix_seconds) {
  const uint64_t t = unix_seconds < 0 ? 0 : static_cast<uint64_t>(unix_seconds);
  const uint64_t s = t % 86400;
  char buf[32];
  std::snprintf(buf, sizeof buf, "UTC %02" PRIu64 ":%02" PRIu64, s / 3600, (s / 60) % 60);
  return buf;
}

std::string modified_text(int64_t value) {
  if (value <= 0) return "—";
  const int64_t days = value / 86400;
  const int64_t s = value % 86400;
  // Civil date from days since 1970-01-01, in 400-year eras counted from 0000-03-01.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04" PRId64 "/%02" PRId64 "/%02" PRId64 " %02" PRId64 ":%02" PRId64, year,
                month, day, s / 3600, (s % 3600) / 60);
  return buf;
}

std::string_view category_icon_id(FileCategory category) {
  switch (category) {
    case FileCategory::Image:
      return "image";
    case FileCategory::Video:
      return "video";
    case FileCategory::Audio:
      return "audio";
    case FileCategory::Document:
      return "file";
    case FileCategory::Archive:
      return "archive";
    case FileCategory::Database:
      return "database";
    case FileCategory::Executable:
      return "gear";
    case FileCategory::Other:
      return "package";
  }
  return "package";
}

std::pair<std::string, int> health_label(SmartHealth health) {
  switch (health) {
    case SmartHealth::Good:
      return {"健康", 0};
    case SmartHealth::Warning:
      return {"注意", 1};
    case SmartHealth::Critical:
      return {"危險", 2};
    case SmartHealth::Unsupported:
      break;
  }
  return {"", 3};
}

std::string restore_summary_text(uint64_t ok, uint64_t partial, uint64_t failed, uint64_t skipped) {
  return "成功 " + std::to_string(ok) + " · 部分 " + std::to_string(partial) + " · 失敗 " +
         std::to_string(failed) + " · 跳過 " + std::to_string(skipped);
}

std::string overwritten_files_text(uint64_t files) {
  if (files == 0) return {};
  return "\n" + std::to_string(files) + " 個檔案的空間已被其他檔案重新使用，內容已被覆寫，無法完整救回";
}

std::string elsewhere_files_text(uint64_t files) {
  if (files == 0) return {};
  return "\n" + std::to_string(files) +
         " 個檔案的內容有部分或全部不在此磁碟上（例如只存在雲端），無法完整救回";
}

std::string stopped_restore_text(uint64_t total, uint64_t done) {
  return "\n還原已停止：" + std::to_string(total) + " 個檔案中有 " +
         std::to_string(total - std::min(done, total)) + " 個未還原。";
}

std::string hex_info_text(const PreviewResult& p) {
  char offset[32];
  std::snprintf(offset, sizeof offset, "0x%010" PRIX64, p.data_offset);
  return "位移 " + std::string(offset) + " · LBA " + grouped_count(p.lba) + " · 磁區 " +
         std::to_string(p.sector_size) + " bytes · 已讀 " + std::to_string(p.bytes_read) + " bytes";
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace velmora::desktop
