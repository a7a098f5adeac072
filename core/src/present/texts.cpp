/*
 * Turns byte counts, durations, scan results and hex rows into display strings. The functions keep
 * no state and depend only on their arguments, with FrontEnd choosing between the console's and
 * the native desktop's wording where they differ. The scan sentences build their numbers with
 * grouped_count, so a change there shows in them too. hex_line pads its fields to fit the fixed
 * columns of kHexHeader, so the two must change together.
 */
#include "present/texts.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

namespace velmora {

std::string size_text(uint64_t bytes, FrontEnd front) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  // An index into kUnits: 3 is TB, 4 is PB. Values past the largest unit simply grow in it.
  const size_t largest = front == FrontEnd::Console ? 3 : 4;
  double value = static_cast<double>(bytes) / 1024.0;
  size_t unit = 0;
  // Compares the unrounded value, so 1048575 bytes stay in KB and print as "1024.0 KB".
  while (value >= 1024.0 && unit < largest) {
    value /= 1024.0;
    ++unit;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f %s", value, kUnits[unit]);
  return buf;
}

std::string grouped_count(uint64_t n) {
  const std::string digits = std::to_string(n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3);
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits left are a multiple of three: 1234567 gets one at i = 1 (6
    // left) and i = 4 (3 left). The i > 0 test keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string hms_text(uint64_t t) {
  char buf[64];
  // For 3725 the parts are 3725 / 3600 = 1, 62 % 60 = 2 and 3725 % 60 = 5, giving "01:02:05".
  std::snprintf(buf, sizeof buf, "%02" PRIu64 ":%02" PRIu64 ":%02" PRIu64, t / 3600, (t / 60) % 60, t % 60);
  return buf;
}

std::string speed_text(double mbps) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f MB/s", mbps);
  return buf;
}

std::string scan_found_text(uint64_t files, uint64_t deleted) {
  return "掃描完成：找到 " + grouped_count(files) + " 個檔案，其中 " + grouped_count(deleted) + " 個已刪除";
}

std::string scan_loss_text(uint64_t bad_sectors, uint64_t damaged_records, FrontEnd front,
                           std::span<const std::string> damage_notes) {
  const bool console = front == FrontEnd::Console;
  std::string out;
  if (bad_sectors > 0) out = (console ? "有 " : "") + grouped_count(bad_sectors) + " 個磁區無法讀取";
  if (damaged_records > 0) {
    // The separator is added only if the sector count was written, so a scan with damaged records
    // alone does not start with one.
    if (!out.empty()) out += console ? "；" : "、";
    out += console ? "有 " + grouped_count(damaged_records) + " 筆主檔案表記錄已損毀，其中的檔案可能遺漏"
                   : grouped_count(damaged_records) + " 筆 $MFT 記錄已損毀";
  }
  for (const std::string& note : damage_notes) out += (out.empty() ? "" : "；") + note;
  return out;
}

std::string_view scan_phase_label(ScanPhase phase, FrontEnd front) {
  struct Label {
    // The views point at string literals, so the returned label stays valid after the call.
    std::string_view console, native;
  };
  const auto pick = [front](Label l) { return front == FrontEnd::Console ? l.console : l.native; };
  switch (phase) {
    case ScanPhase::Idle:
      return pick({"閒置", "閒置"});
    case ScanPhase::Preparing:
      return pick({"準備中", "準備中…"});
    case ScanPhase::QuickScan:
      return pick({"快速掃描 ($MFT)", "快速掃描 — 解析 $MFT"});
    case ScanPhase::DeepScan:
      return pick({"深層掃描 (特徵碼)", "深層掃描 — 比對檔案特徵"});
    case ScanPhase::Paused:
      return pick({"已暫停", "已暫停"});
    case ScanPhase::Completed:
      return pick({"已完成", "掃描完成"});
    case ScanPhase::Cancelled:
      return pick({"已取消", "已停止"});
    case ScanPhase::Failed:
      return pick({"失敗", "掃描失敗"});
  }
  // Reached only by a value outside the enumerators, such as a cast number.
  return pick({"失敗", "閒置"});
}

ConfidenceBand confidence_band(int confidence) {
  // The higher threshold must be tested first: 85 is High, 84 and 50 are Medium, 49 is Low.
  if (confidence >= kHighConfidence) return ConfidenceBand::High;
  if (confidence >= kMediumConfidence) return ConfidenceBand::Medium;
  return ConfidenceBand::Low;
}

Query startup_query() {
  // Fields not set here keep the defaults of Query.
  Query q;
  q.restorableOnly = true;
  q.sortBy = "confidence";
  q.sortDesc = true;
  return q;
}

const std::string_view kHexHeader = "OFFSET    00 01 02 03 04 05 06 07  08 09 0A 0B 0C 0D 0E 0F   ASCII";

namespace {

std::string padded(std::string text, size_t width) {
  // Longer text is returned uncut. The width of 23 used below is eight two-digit values and the
  // seven spaces between them.
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

}  // namespace

std::string hex_line(const HexRow& row) {
  std::vector<std::string_view> tokens;
  const std::string_view hex = row.hex;
  size_t start = 0;
  while (start <= hex.size()) {
    size_t space = hex.find(' ', start);
    if (space == std::string_view::npos) space = hex.size();
    // Repeated, leading and trailing spaces make empty pieces, which are dropped so they do not
    // shift the later values.
    if (space > start) tokens.push_back(hex.substr(start, space - start));
    start = space + 1;
  }
  std::string first, second;
  for (size_t i = 0; i < tokens.size(); ++i) {
    // Values 0 to 7 go left, the rest right. A row of three values leaves the right half empty,
    // and padding keeps its place.
    std::string& half = i < 8 ? first : second;
    if (!half.empty()) half.push_back(' ');
    half.append(tokens[i]);
  }
  char offset[32];
  std::snprintf(offset, sizeof offset, "%08" PRIX64, row.offset);
  // For offsets up to FFFFFFFF the opening bar is at index 8 + 2 + 23 + 2 + 23 + 2 = 60 and the
  // characters start at 61, under the header's "ASCII".
  return std::string(offset) + "  " + padded(first, 23) + "  " + padded(second, 23) + "  |" + row.ascii + "|";
}

}  // namespace velmora
