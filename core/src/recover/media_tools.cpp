/*
 * Runs Windows command-line tools and turns their output bytes and exit code into text or an error
 * that quotes the end of the output. Preparing a stick builds on this: format_media_disk writes a
 * diskpart script, has run_tool execute it and searches the returned text for reported errors.
 * find_media_root then polls for the new volume's drive letter, so it belongs after the format;
 * before it, it would find the old volume. No state is kept in memory between calls.
 */
#include "recover/media_tools.h"

#include "disk/volumes.h"
#include "platform/files.h"
#include "util/utf.h"

namespace velmora {

namespace {

bool blank(std::string_view line) {
  char32_t cp;
  for (size_t i = 0; i < line.size();) {
    const size_t n = decode_utf8(line, i, cp);
    // Bytes that do not decode make the line count as text, so damaged output is still shown.
    if (n == 0 || !is_unicode_white_space(cp)) return false;
    i += n;
  }
  return true;
}

std::string file_name_of(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

}  // namespace

std::string system_tool_path(std::string_view file_name) {
  return platform::system_directory() + "\\" + std::string(file_name);
}

std::string media_work_folder() { return platform::system_drive() + "\\VelmoraMedia"; }

std::string decode_tool_output(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::u16string wide = platform::ansi_to_utf16(bytes);
  // An empty result means the conversion gave nothing, so the bytes are kept as UTF-8 with
  // replacement characters.
  if (!wide.empty()) return utf16_to_utf8_lossy(wide);
  return utf8_lossy(bytes);
}

std::string tool_output_tail(std::string_view text) {
  std::vector<std::string_view> kept;
  size_t pos = 0;
  // `<=` allows one more pass after a final line feed: "a\n" gives "a" and then an empty last
  // piece, which is dropped.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // Only a carriage return before a line feed belongs to the line ending; one at the end of
    // unterminated text stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!(last && line.empty()) && !blank(line)) kept.push_back(line);
    if (last) break;
    pos = end + 1;
  }
  size_t from = kept.size() > 12 ? kept.size() - 12 : 0;
  std::string out;
  for (size_t i = from; i < kept.size(); ++i) {
    if (i != from) out.push_back('\n');
    out.append(kept[i]);
  }
  return out;
}

Result<std::string> run_tool(const std::string& tool_path, const std::vector<std::string>& args) {
  auto r = platform::run_process(tool_path, args);
  if (!r) return fail(CoreError::other("無法執行 " + tool_path + "：" + platform::error_text(r.error())));
  // Each stream is decoded by itself, so ANSI bytes in one cannot change how valid UTF-8 in the
  // other is read.
  std::string text = decode_tool_output(r->stdout_bytes) + decode_tool_output(r->stderr_bytes);
  if (r->exit_code != 0) {
    return fail(CoreError::other(file_name_of(tool_path) + " 回傳錯誤碼 " + std::to_string(r->exit_code) +
                                 "：\n" + tool_output_tail(text)));
  }
  return text;
}

std::string diskpart_script(uint32_t disk_number, std::string_view label) {
  std::string s;
  for (const std::string& line : {"select disk " + std::to_string(disk_number), std::string("clean"),
                                  std::string("create partition primary"), std::string("select partition 1"),
                                  "format fs=fat32 quick label=\"" + std::string(label) + "\"",
                                  std::string("active"), std::string("assign"), std::string("exit")}) {
    s += line;
    s += "\r\n";
  }
  return s;
}

Result<void> format_media_disk(uint32_t disk_number, std::string_view label, std::string_view work_folder) {
  const std::string folder = work_folder.empty() ? media_work_folder() : std::string(work_folder);
  if (auto s = platform::create_directories(folder); !s) return fail(io_error(s.error()));
  const std::string script = folder + "\\diskpart.txt";
  if (auto s = platform::write_whole_file(script, diskpart_script(disk_number, label)); !s)
    return fail(io_error(s.error()));
  auto out = run_tool(system_tool_path("diskpart.exe"), {"/s", script});
  if (!out) return fail(out.error());
  (void)platform::remove_file(script);
  std::string lower = *out;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Diskpart's text is searched even after exit code 0. The Chinese phrase is looked up in the
  // unchanged output because its "DiskPart" has capitals that `lower` has lost.
  if (out->find("DiskPart 發生錯誤") != std::string::npos ||
      lower.find("diskpart has encountered an error") != std::string::npos)
    return fail(CoreError::other("格式化失敗：\n" + *out));
  return {};
}

Result<std::string> find_media_root(uint32_t disk_number) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (auto volumes = enumerate_volumes()) {
      for (const VolumeInfo& v : *volumes) {
        if (v.drive_type != "removable") continue;
        bool on_disk = false;
        for (uint32_t d : v.physical_disks) on_disk = on_disk || d == disk_number;
        if (!on_disk) continue;
        if (!v.letter.empty()) return v.letter + "\\";
        // The disk's volume is there but has no letter yet, so this pass ends and the next one
        // lists the volumes afresh. A failed listing also just uses up one attempt.
        break;
      }
    }
    platform::sleep_ms(400);
  }
  return fail(CoreError::other("格式化完成，但找不到新的磁碟機代號。請重新插拔隨身碟後再試一次。"));
}

Result<void> clear_read_only(std::string_view path) {
  auto a = platform::file_attributes(path);
  if (!a) return fail(io_error(a.error()));
  // Setting attributes replaces the whole set, hence the read first and the mask that drops one
  // bit.
  if (auto s = platform::set_file_attributes(path, *a & ~platform::attr::kReadOnly); !s)
    return fail(io_error(s.error()));
  return {};
}

}  // namespace velmora
