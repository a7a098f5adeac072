/*
 * Turns status snapshots, disk lists and file records into the finished text of the console's
 * screens. Nothing here prints, asks or keeps state: a menu passes a snapshot in and prints the
 * string it gets back, so the same input gives the same text. Names, labels and messages that may
 * hold bytes read from a disk go through printable before they are measured and laid out. The
 * scan's target list and the category table are also read back by position, since the menu turns
 * the number typed into an index. Progress texts carry no line feed, because one line is redrawn
 * in place.
 */
#include "bin/cli/screens.h"
#include "util/saturating.h"

#include <algorithm>
#include <cstdio>

#include "bin/cli/text.h"
#include "preview/preview.h"
#include "records/categories.h"

namespace velmora::cli {
namespace {

// `n` counts copies, not bytes: "─" takes three bytes in UTF-8, so sixty copies reserve 180 bytes
// and still fill only sixty columns.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string line(std::string_view text) {
  std::string out(text);
  out += '\n';
  return out;
}

// The line feed is included, so callers join the next line on directly.
std::string rule() { return repeat("─", 60) + "\n"; }

// The first `n` characters (scalar values) of a UTF-8 text.
std::string first_chars(std::string_view text, uint64_t n) {
  size_t pos = 0;
  for (uint64_t k = 0; k < n && pos < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[pos]);
    // The lead byte tells how long the character is: 0xE7 masked with 0xF0 gives 0xE0, so three
    // bytes. A byte that can't start a character counts as one, which keeps the loop moving on
    // malformed text.
    size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 1;
    // A character cut off at the end of the text claims more bytes than are left; the limit keeps
    // `pos` valid for substr.
    pos = std::min(text.size(), pos + len);
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

std::string banner_text() {
  // The title is padded by its display width so that the right edge of the box lines up with the rule.
  return "╔" + repeat("═", 60) + "╗\n" + "║" + fit_width("   Velmora — 文字介面", 60) + "║\n" + "╚" +
         repeat("═", 60) + "╝\n";
}

// One line for an administrator, three otherwise, as the missing rights explain in advance why a
// scan would fail.
std::string rights_text(bool elevated) {
  if (elevated) return line("  權限：管理員 ✓");
  return line("  權限：一般使用者 ✗") + line("  ! 沒有管理員權限就讀不到實體磁區，掃描會失敗。") +
         line("    從救援隨身碟開機時一律是管理員，這個警告只會在一般 Windows 底下出現。");
}

// Both counts are shown as plain digits, 1234 and not 1,234 as in the browser's header.
std::string main_menu_text(uint64_t found, uint64_t selected) {
  return "\n" + rule() + "  1) 列出磁碟與磁碟區        4) 瀏覽掃描結果 (" + std::to_string(found) + " 筆)\n" +
         "  2) 磁碟健康度 S.M.A.R.T.   5) 還原選取的檔案 (" + std::to_string(selected) + " 個)\n" +
         "  3) 開始掃描\n" + "  0) 離開\n" + rule();
}

std::string volumes_section(const Result<std::vector<VolumeInfo>>& volumes) {
  std::string out = "\n── 磁碟區 ──\n";
  // The error has to be handled before the list is touched, since a failed result holds no vector
  // to read. Its text may quote a label from the disk, hence printable.
  if (!volumes) return out + "  ! 列舉失敗：" + printable(fmt_core_error(volumes.error())) + "\n";
  if (volumes->empty()) return out + line("  （沒有偵測到磁碟區）");
  // These widths are repeated in the row below and have to change together with it. fit_width
  // works in display columns, where a Chinese character takes two, so a long label is cut by what
  // it occupies on the screen and not by its bytes.
  out += "  " + fit_width("代號", 5) + " " + fit_width("標籤", 18) + " " + fit_width("檔案系統", 10) + " " +
         pad_left("總容量", 10) + " " + pad_left("可用", 10) + "  實體碟\n";
  for (const VolumeInfo& v : *volumes) {
    out += "  " + fit_width(printable(v.letter), 5) + " " + fit_width(printable(v.label), 18) + " " +
           fit_width(printable(v.filesystem), 10) + " " +
           pad_left(size_text(v.total_bytes, FrontEnd::Console), 10) + " " +
           pad_left(size_text(v.free_bytes, FrontEnd::Console), 10) + "  " + fmt_disk_list(v.physical_disks) +
           "\n";
  }
  return out;
}

std::string disks_section(const std::vector<PhysicalDisk>& disks) {
  std::string out = "\n── 實體磁碟 ──\n";
  if (disks.empty()) return out + line("  （沒有偵測到實體磁碟）");
  for (const PhysicalDisk& d : disks) {
    // The index is padded to three places so that the models after PhysicalDrive0 and
    // PhysicalDrive10 start in the same column.
    out += "  PhysicalDrive" + pad_right(std::to_string(d.index), 3) + " " +
           fit_width(printable(d.model), 28) + " " +
           pad_left(size_text(d.size_bytes, FrontEnd::Console), 10) + "  " + (d.is_ssd ? "SSD" : "HDD") +
           "  " + printable(d.bus_type) + "\n";
  }
  return out;
}

// Without administrator rights the list isn't looked at, so a missing report is not blamed on the
// disk. An empty list with rights gives the heading alone.
std::string health_section(bool elevated, const std::vector<PhysicalDisk>& disks) {
  std::string out = "\n── 磁碟健康度 ──\n";
  if (!elevated) return out + line("  ! 需要管理員權限才讀得到 S.M.A.R.T.。");
  for (const PhysicalDisk& d : disks) {
    out += "\n  PhysicalDrive" + std::to_string(d.index) + " " + printable(d.model) + "\n";
    // A disk without a report still gets its heading and a note; the `continue` keeps the code
    // below from dereferencing an empty optional.
    if (!d.smart) {
      out += line("    （這顆磁碟沒有回報 S.M.A.R.T. 資料）");
      continue;
    }
    const SmartReport& r = *d.smart;
    out += "    健康狀態    : " + std::string(fmt_health(r.health)) + "\n";
    // Each reading is tested for presence, not for its value: -5 °C or 0 reallocated sectors is
    // shown, and a reading the disk did not give leaves out its line.
    if (r.temperature_c) out += "    溫度        : " + std::to_string(*r.temperature_c) + " °C\n";
    if (r.power_on_hours) out += "    通電時數    : " + std::to_string(*r.power_on_hours) + " 小時\n";
    if (r.reallocated_sectors) {
      // Zero is a good reading, so the mark for attention starts at one reallocated sector.
      out += "    重新配置磁區: " + std::to_string(*r.reallocated_sectors) +
             (*r.reallocated_sectors > 0 ? "  ← 注意" : "") + "\n";
    }
    if (r.total_bytes_written)
      out += "    累計寫入    : " + size_text(*r.total_bytes_written, FrontEnd::Console) + "\n";
  }
  return out;
}

// The order is part of the result: run_scan_menu prints entry i as number i + 1 and takes the
// typed number minus one as the index.
std::vector<ScanTargetChoice> scan_targets(const std::vector<VolumeInfo>& volumes,
                                           const std::vector<PhysicalDisk>& disks) {
  std::vector<ScanTargetChoice> out;
  out.reserve(volumes.size() + disks.size());
  for (const VolumeInfo& v : volumes) {
    // The label holds a printable, fitted form of the letter, while the target keeps the letter as
    // it was listed, so display changes never reach the scan.
    out.push_back({fit_width(printable(v.letter), 4) + " " + fit_width(printable(v.label), 16) + " " +
                       fit_width(printable(v.filesystem), 7) + " " +
                       pad_left(size_text(v.total_bytes, FrontEnd::Console), 10),
                   VolumeTarget{v.letter}});
  }
  for (const PhysicalDisk& d : disks) {
    const std::string shown = printable(d.model);
    // A model of up to 24 characters stays whole. One of 25 becomes its first 23 and "…", again 24
    // in all, and the cut falls between characters, not inside one.
    const std::string model = char_count(shown) < 25 ? shown : first_chars(shown, 23) + "…";
    out.push_back({"PhysicalDrive" + std::to_string(d.index) + " " + model + " " +
                       size_text(d.size_bytes, FrontEnd::Console) + "（整碟，分割表壞掉時用）",
                   PhysicalTarget{d.index}});
  }
  return out;
}

// The position is the number the user types, less one. category_menu_text and run_scan_menu both
// index this table, so a new order changes them together, but the menu's upper limit of 8 and the
// line breaks below are written out separately.
const std::array<FileCategory, 8> CONSOLE_CATEGORIES = {
    FileCategory::Image,   FileCategory::Document, FileCategory::Video,      FileCategory::Audio,
    FileCategory::Archive, FileCategory::Database, FileCategory::Executable, FileCategory::Other,
};

std::string category_menu_text() {
  std::string out;
  for (size_t i = 0; i < CONSOLE_CATEGORIES.size(); ++i) {
    out += "  " + std::to_string(i + 1) + ") " + fit_width(category_label(CONSOLE_CATEGORIES[i]), 8);
    // Breaks after items 4 and 8; the line feed added on return then makes the empty line.
    if (i == 3 || i == 7) out += '\n';
  }
  return out + "\n";
}

namespace {

// A stop is acknowledged on the line as soon as it is asked, and the hint goes once the job has ended.
std::string_view hint(bool stop_hint, bool running, bool stopping) {
  // An empty view adds nothing, so callers can append the result without a test of their own.
  return stop_hint && running && !stopping ? kStopKeyHint : std::string_view();
}

}  // namespace

std::string scan_progress_text(const ScanStatus& s, bool stop_hint) {
  // The stopping label needs a running phase too: once the scan has ended, the last line shows how
  // it ended even if the stop flag is still set.
  const bool running = is_running_phase(s.phase);
  const std::string_view phase =
      running && s.stopping ? std::string_view("正在停止…") : scan_phase_label(s.phase, FrontEnd::Console);
  // speed_mbps counts millions of bytes per second, so the factor 1e6 gives bytes. Amount and rate
  // both receive bytes_total, which sets their unit and keeps it from changing as the scan
  // advances. The padding holds the fields in place between redraws, and the closing blanks cover
  // the tail of a slightly longer line.
  return "  " + pad_right(phase, 22) + " " + fixed1(s.percent, 5) + "%  " +
         pad_left(amount_of(s.bytes_done, s.bytes_total), 17) + "  " +
         pad_left(rate_like(s.speed_mbps * 1e6, s.bytes_total), 10) + "  找到 " +
         pad_right(grouped_count(s.files_found), 9) + " 已刪除 " +
         pad_right(grouped_count(s.deleted_found), 9) + " 經過 " + hms_text(s.elapsed_seconds) + " 剩 " +
         pad_right(time_left_text(s.eta_known, s.eta_seconds), 9) +
         std::string(hint(stop_hint, running, s.stopping)) + "    ";
}

std::string scan_outcome_text(const ScanStatus& s) {
  switch (s.phase) {
    case ScanPhase::Completed: {
      const std::string found = scan_found_text(s.files_found, s.deleted_found);
      // A scan that could not read everything says what it missed, and gets no tick.
      const std::string_view but = "，但";
      // When the job's own sentence has a "but" clause, the text after it is the note, and it wins
      // over the counters because it says what was lost. Without that clause the note is built
      // from the counters and damage notes.
      const size_t at = s.current.find(but);
      if (at == std::string::npos && s.bad_sectors == 0 && s.damaged_records == 0 && s.damage_notes.empty())
        return "  ✓ " + found + "\n";
      std::string notes;
      if (at != std::string::npos) {
        notes = s.current.substr(at + but.size());
      } else {
        notes = scan_loss_text(s.bad_sectors, s.damaged_records, FrontEnd::Console, s.damage_notes);
      }
      return "  ! " + found + "\n" + line("  ! " + printable(notes));
    }
    case ScanPhase::Cancelled:
      return line("  ! 掃描已停止，已找到的結果仍可救援");
    default:
      // Phases other than the two above end here. Without an error text the line stops after its
      // colon.
      return "  ! 掃描失敗：" + printable(s.error.value_or("")) + "\n";
  }
}

// `page` counts from 0 and is shown from 1. `page_count` is printed as given, so the caller passes
// 1 for an empty result to get 1/1.
std::string browser_header(uint64_t total, uint64_t page, uint64_t page_count, const Query& query) {
  std::string out = "── 共 " + grouped_count(total) + " 筆，第 " + std::to_string(page + 1) + "/" +
                    std::to_string(page_count) + " 頁";
  if (!query.keyword.empty()) out += "，關鍵字「" + printable(query.keyword) + "」";
  if (query.deletedOnly) out += "，只看已刪除";
  return out + " ──\n";
}

std::string browser_column_header() {
  return "  " + fit_width("編號", 4) + " " + fit_width("檔名", 34) + " " + pad_left("大小", 10) + " " +
         pad_left("可修復", 6) + "  位置\n";
}

// The mark and three places for the number fill the four columns of the number heading, and five
// places plus "%" fill the six of the confidence. The number is the one within the page, which is
// what the selection prompt takes.
std::string browser_row(const FileEntry& e, uint64_t number, bool selected) {
  return std::string("  ") + (selected ? "*" : " ") + pad_right(std::to_string(number), 3) + " " +
         fit_width(printable(e.name), 34) + " " + pad_left(size_text(e.size, FrontEnd::Console), 10) + " " +
         pad_left(std::to_string(e.confidence), 5) + "%  " +
         fit_width(e.directory.empty() ? "—" : printable(e.directory), 40) + "\n";
}

std::string browser_help() {
  return "\n" + line("  [編號/範圍] 選取（例如 3 或 1-10 或 2,5,9）   [n] 下一頁  [p] 上一頁") +
         line("  [k] 關鍵字  [c] 類型  [d] 只看已刪除切換  [s] 排序  [i 編號] 檔案詳情") +
         line("  [a] 全選本頁  [x] 清除選取  [0] 回主選單");
}

std::string details_text(const FileEntry& e) {
  std::string out = "\n";
  out += "  檔名      : " + printable(e.name) + "\n";
  out += "  完整路徑  : " + printable(e.path) + "\n";
  out +=
      "  大小      : " + size_text(e.size, FrontEnd::Console) + " (" + std::to_string(e.size) + " bytes)\n";
  out += "  分類      : " + std::string(category_label(e.category)) + "\n";
  out += "  可修復率  : " + std::to_string(e.confidence) + "%\n";
  out += std::string("  已刪除    : ") + (e.deleted ? "是" : "否") + "\n";
  out += "  來源      : " + std::string(fmt_file_origin(e.origin)) + "\n";
  // From here on lines appear only when they apply, so a plain record ends at its origin.
  if (e.lba) out += "  起始 LBA  : " + std::to_string(*e.lba) + "\n";
  if (e.encrypted) out += line("  ! EFS 加密，救出來也需要原本的金鑰才能開啟。");
  if (e.reused_percent > 0) out += line("  ! " + reused_space_text(e.reused_percent) + "。");
  return out;
}

std::string restore_intro_text(const std::vector<FileEntry>& records) {
  // Sizes come from the disk: a huge one must not wrap the sum into a small, reassuring figure.
  uint64_t total = 0;
  for (const FileEntry& e : records) total = saturating_add(total, e.size);
  return "\n  要還原 " + std::to_string(records.size()) + " 個檔案，共 " +
         size_text(total, FrontEnd::Console) + "。\n";
}

std::string restore_progress_text(const RestoreStatus& s, bool stop_hint) {
  const bool running = !s.finished;
  std::string out =
      std::string(running && s.stopping ? "  正在停止…" : "  還原中") + " " + fixed1(s.percent, 5) + "%  ";
  // Until the first file is done, what the job reads before it is what there is to tell.
  if (running && s.done == 0 && s.current.starts_with("準備還原")) {
    // This form depends on the job's text beginning with the words tested above; with other
    // wording the counters appear instead, all at zero.
    out += printable(s.current);
  } else {
    out += std::to_string(s.done) + "/" + std::to_string(s.total) + "  成功 " + std::to_string(s.ok_count) +
           " 部分 " + std::to_string(s.partial_count) + " 失敗 " + std::to_string(s.failed_count) + "  " +
           amount_of(s.bytes_written, s.bytes_total) + "  " + rate_like(s.speed_mbps * 1e6, s.bytes_total) +
           " 剩 " + time_left_text(s.eta_known, s.eta_seconds);
  }
  return out + " 經過 " + hms_text(s.elapsed_seconds) + std::string(hint(stop_hint, running, s.stopping)) +
         "    ";
}

std::string restore_summary(const RestoreStatus& s, std::string_view destination,
                            const std::vector<RestoreFileResult>& results) {
  // An error of the whole job replaces the summary: neither counts nor destination follow.
  if (s.error) return "  ! 還原失敗：" + printable(*s.error) + "\n";
  // Shared by both headlines. For a stopped job the remainder is total less done, 13 - 2 = 11,
  // with done capped at total so that the difference can't wrap.
  const std::string counts = "成功 " + std::to_string(s.ok_count) + "、部分救回 " +
                             std::to_string(s.partial_count) + "、失敗 " + std::to_string(s.failed_count) +
                             "、跳過 " + std::to_string(s.skipped_count);
  // A stopped job says so, and how many files it did not come to.
  std::string out = s.stopped_short ? "  ! 還原已停止：" + counts + "，未還原 " +
                                          std::to_string(s.total - std::min(s.done, s.total)) + " 個\n"
                                    : "  ✓ 完成：" + counts + "\n";
  // Both flags are gathered in the loop and choose the closing notes, so each explanation is given
  // once however many files it concerns.
  bool left_copies = false;
  bool overwritten = false;
  for (const RestoreFileResult& r : results) {
    // A file that came back only in part because another file took some of its space is named too: its
    // copy lacks content that no second try can bring back.
    if (r.status == RestoreOutcome::Partial && r.overwritten > 0) {
      out += "  ! 部分 " + printable(r.name) + "：" + printable(r.message) + "\n";
      overwritten = true;
    }
    if (r.status != RestoreOutcome::Failed) continue;
    out += "  ! 失敗 " + printable(r.name) + "：" + printable(r.message) + "\n";
    // A path on a failed record means that a copy was begun and may still lie at the destination.
    if (!r.written_path.empty()) {
      out += "    不完整的副本：" + printable(r.written_path) + "\n";
      left_copies = true;
    }
  }
  if (left_copies) out += line("  失敗的檔案可能已在上列路徑留下不完整的副本，請勿當作完整檔案使用。");
  out += "  檔案在：" + printable(destination) + "\n";
  if (s.partial_count > 0)
    out +=
        line(overwritten ? "  「部分救回」代表有磁區讀不到，或空間已被其他檔案重新使用，那些位置被填了 0x00。"
                         : "  「部分救回」代表有磁區讀不到，那些位置被填了 0x00。");
  return out;
}

}  // namespace velmora::cli
