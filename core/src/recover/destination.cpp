#include "recover/destination.h"
#include "util/saturating.h"

#include <algorithm>
#include <cstdio>

#include "disk/volumes.h"
#include "platform/files.h"
#include "platform/machine.h"
#include "platform/platform.h"
#include "recover/restore_paths.h"

namespace velmora {
namespace {

constexpr char kWriteTestPrefix[] = ".velmora-write-test-";
constexpr char kWriteTestBytes[] = "velmora";

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool same_root(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (upper(a[i]) != upper(b[i])) return false;
  return true;
}

std::string decimal(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// `bytes` with one decimal in the unit (10^3-based) that `scale` is best told in, so that a few kilobytes are
// not written "0.0 GB": "15.2 KB", "0.0 KB", "200.0 GB"; below a kilobyte whole bytes.
std::string amount(uint64_t bytes, uint64_t scale) {
  static constexpr std::pair<double, const char*> kUnits[] = {
      {1e3, " KB"}, {1e6, " MB"}, {1e9, " GB"}, {1e12, " TB"}};
  if (scale < 1000) return std::to_string(bytes) + " bytes";
  size_t u = 0;
  while (u + 1 < std::size(kUnits) && static_cast<double>(scale) >= kUnits[u + 1].first) ++u;
  return decimal(static_cast<double>(bytes) / kUnits[u].first, 1) + kUnits[u].second;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

using platform::io_error;

constexpr char kNoDestination[] = "尚未指定目的地資料夾。請選擇另一顆實體硬碟上的資料夾，例如 E:\\Recovered";
constexpr char kNetworkPath[] = "目的地是網路路徑。救援資料應該先寫到本機磁碟 —— 網路中斷會造成檔案不完整";

std::string not_full_path(const std::string& given) {
  return "目的地必須是含磁碟機代號的完整路徑，例如 E:\\Recovered；相對路徑無法確定會寫到哪裡: " + given;
}

std::string device_path(const std::string& given) { return "目的地是裝置路徑，不是資料夾: " + given; }

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool iprefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (upper(text[i]) != upper(prefix[i])) return false;
  return true;
}

// A folder name the system keeps as written: no character it refuses or reads as a stream or a wildcard,
// and no trailing dot or blank, which it would silently drop.
bool usable_name(std::string_view name) {
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
      return false;
  return name.back() != '.' && name.back() != ' ';
}

bool has_drive(std::string_view text) { return text.size() >= 2 && text[1] == ':'; }

// "X:\" when the text is exactly a drive root.
bool is_drive_root(std::string_view r) { return r.size() == 3 && r[1] == ':' && r[2] == '\\'; }

std::vector<uint32_t> merged(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  for (uint32_t d : b)
    if (std::find(a.begin(), a.end(), d) == a.end()) a.push_back(d);
  return a;
}

}  // namespace

std::optional<std::vector<uint32_t>> with_disks_beneath(std::vector<uint32_t> disks) {
  // Each disk is asked once; the list grows by what stands beneath, so a stack of virtual disks is followed
  // to its end.
  for (size_t i = 0; i < disks.size(); ++i) {
    auto where = platform::locate_disk(disks[i]);
    if (!where || !where->disks_known) return std::nullopt;
    for (uint32_t d : where->disks)
      if (std::find(disks.begin(), disks.end(), d) == disks.end()) disks.push_back(d);
  }
  return disks;
}

std::string disk_numbers(const std::vector<uint32_t>& disks) {
  std::string out;
  for (size_t i = 0; i < disks.size(); ++i) out += (i ? ", " : "") + std::to_string(disks[i]);
  return out;
}

bool shares_disk(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return std::any_of(a.begin(), a.end(),
                     [&](uint32_t x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

SourceInfo source_info_of(const ScanSource& scanned) {
  SourceInfo s;
  s.disks = scanned.disks;
  s.label = scanned.label;
  if (scanned.is_volume) s.serial = scanned.serial;
  s.identities = scanned.identities;
  s.keys = scanned.keys;
  return s;
}

SourceInfo listed_source_info(const ScanSource& scanned) {
  SourceInfo s = source_info_of(scanned);
  s.label = scanned.text;
  return s;
}

std::optional<std::string> source_disk_changed(const SourceInfo& source) {
  const std::optional<DiskChange> changed = changed_disk(source.identities);
  if (!changed) return std::nullopt;
  const std::string drive = "PhysicalDrive" + std::to_string(changed->index);
  const char kGuard[] = "為避免寫到正在救援的磁碟、或從別的磁碟讀出錯誤的資料，操作已阻擋。";
  if (changed->twin)
    return "無法確認 " + drive + " 仍是掃描來源 " + source.label + " 所在的磁碟：PhysicalDrive" +
           std::to_string(*changed->twin) +
           " 與它型號、容量相同，也沒有序號或磁碟識別碼可以分辨，拔插或順序變動後兩者可能已經互換。" +
           kGuard + "請移除其中一顆後重新掃描。";
  return "掃描來源 " + source.label + " 所在的磁碟在掃描之後已經改變（" + drive +
         " 已不是掃描時的那顆磁碟，可能拔插過或順序變動）。" + kGuard + "請重新掃描。";
}

Result<std::string> absolute_destination(std::string_view destination) {
  if (destination.find_first_not_of(" \t") == std::string_view::npos)
    return fail(CoreError::unsafe_destination(kNoDestination));
  if (auto host = platform::normal_host_path(destination)) return std::move(*host);
  const std::string given(destination);
  std::string text = given;
  std::replace(text.begin(), text.end(), '/', '\\');

  // "\\?\" and "\\.\" reach the system's devices; of them only a drive followed by a folder path names a
  // folder, the same one as without the prefix. The rest (a volume or disk itself, a pipe, a volume by its
  // GUID) is no place to restore into, and "\\?\UNC\" is a share.
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') {
    const bool device = text.size() >= 4 && (text[2] == '?' || text[2] == '.') && text[3] == '\\';
    if (!device || iprefix(std::string_view(text).substr(4), "UNC\\"))
      return fail(CoreError::unsafe_destination(kNetworkPath));
    text.erase(0, 4);
    if (!(text.size() >= 3 && is_letter(text[0]) && text[1] == ':' && text[2] == '\\'))
      return fail(CoreError::unsafe_destination(device_path(given)));
  }
  // A drive letter, then the root or nothing: "E:" alone is taken as its root, never as the folder the
  // system last used on that drive.
  if (text.size() < 2 || !is_letter(text[0]) || text[1] != ':' || (text.size() > 2 && text[2] != '\\'))
    return fail(CoreError::unsafe_destination(not_full_path(given)));

  std::vector<std::string_view> parts;
  std::string_view rest = std::string_view(text).substr(2);
  while (!rest.empty()) {
    const size_t cut = rest.find('\\');
    const std::string_view part = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();  // never above the root, as the system resolves it
      continue;
    }
    if (is_reserved_device_name(part)) return fail(CoreError::unsafe_destination(device_path(given)));
    if (!usable_name(part))
      return fail(CoreError::unsafe_destination("目的地路徑中的「" + std::string(part) +
                                                "」不是可用的資料夾名稱: " + given));
    parts.push_back(part);
  }
  std::string out = std::string(1, upper(text[0])) + ":\\";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  return out;
}

namespace {
Result<DestinationCheck> check_against(std::string_view destination, const SourceInfo& source,
                                       const std::vector<SourceInfo>& others, uint64_t required_bytes,
                                       bool write_test = true);
}  // namespace

Result<DestinationCheck> check_restore_destination(std::string_view destination, const SourceInfo& source,
                                                   uint64_t required_bytes) {
  return check_against(destination, source, {}, required_bytes);
}

Result<DestinationCheck> check_destination_against(std::string_view destination, const SourceInfo& source,
                                                   const std::vector<SourceInfo>& others,
                                                   uint64_t required_bytes) {
  return check_against(destination, source, others, required_bytes);
}

Result<DestinationCheck> judge_destination_against(std::string_view destination, const SourceInfo& source,
                                                   const std::vector<SourceInfo>& others,
                                                   uint64_t required_bytes) {
  return check_against(destination, source, others, required_bytes, false);
}

namespace {

// Every source is judged before anything is written: the write test below lands on the destination
// volume, which must be known to be none of theirs first.
Result<DestinationCheck> check_against(std::string_view destination, const SourceInfo& primary,
                                       const std::vector<SourceInfo>& others, uint64_t required_bytes,
                                       bool write_test) {
  auto absolute = absolute_destination(destination);
  if (!absolute) return fail(std::move(absolute).error());
  const std::string& text = *absolute;

  auto volumes = enumerate_volumes();
  if (!volumes) return fail(std::move(volumes).error());
  auto listed = [&](std::string_view root) {
    return std::find_if(volumes->begin(), volumes->end(),
                        [&](const VolumeInfo& v) { return same_root(v.root, root); });
  };

  // The check decides on where the data would really land: the path followed through every link, junction
  // and mount folder to the volume that holds it, and the disks beneath that volume. The letter as typed
  // says nothing once a link inside the destination points elsewhere.
  auto where = platform::locate_path(*absolute);
  std::string root;
  if (where && !where->root.empty()) {
    root = where->root;
  } else if (has_drive(text)) {
    const std::string typed = std::string(1, upper(text[0])) + ":\\";
    if (listed(typed) == volumes->end())
      return fail(CoreError::unsafe_destination("目的地磁碟機 " + typed + " 不存在或無法存取"));
    return fail(CoreError::unsafe_destination("無法判斷目的地所在的磁碟機: " + text));
  } else {
    return fail(CoreError::unsafe_destination("無法判斷目的地所在的磁碟機: " + text));
  }
  if (is_drive_root(root)) root[0] = upper(root[0]);

  auto it = listed(root);
  if (it == volumes->end())
    return fail(CoreError::unsafe_destination("目的地磁碟機 " + root + " 不存在或無法存取"));
  const VolumeInfo& vol = *it;

  // The write test below lands in the volume's root, so the root's own disks count too, looked up on their
  // own: a link swapped while the path was followed can leave the root found and the disks found for the
  // path disagreeing, the root on the source and the disks elsewhere.
  auto at_root = platform::locate_path(vol.root);
  std::vector<uint32_t> disks = merged(vol.physical_disks, where->disks);
  if (at_root) disks = merged(std::move(disks), at_root->disks);
  // A volume on a virtual disk writes onto the disk that holds the disk's image file as well.
  auto beneath = with_disks_beneath(disks);
  const bool disks_known = where->disks_known && at_root && at_root->disks_known && beneath;

  DestinationCheck check;
  const auto lands = [&](const platform::PathLocation& at) {
    for (size_t i = 0; i < at.beneath_keys.size() && i < at.beneath_names.size(); ++i)
      if (std::find(check.lands_in.begin(), check.lands_in.end(), at.beneath_keys[i]) ==
          check.lands_in.end()) {
        check.lands_in.push_back(at.beneath_keys[i]);
        check.lands_in_names.push_back(at.beneath_names[i]);
      }
  };
  lands(*where);
  if (at_root) lands(*at_root);
  check.destination_root = vol.root;
  check.destination_serial = vol.serial;
  check.destination_disks = beneath ? std::move(*beneath) : std::move(disks);
  check.free_bytes = vol.free_bytes;
  check.required_bytes = required_bytes;
  auto refuse = [&](std::string reason) {
    check.allowed = false;
    check.reason = std::move(reason);
    return check;
  };

  // The current scan is among what every start protects; judged once, as the primary, not again (each
  // judgement asks the disk list anew).
  const auto is_primary = [&](const SourceInfo& o) {
    return o.disks == primary.disks && o.serial == primary.serial && o.identities == primary.identities;
  };
  std::vector<const SourceInfo*> sources{&primary};
  for (const SourceInfo& o : others)
    if (!is_primary(o)) sources.push_back(&o);
  for (const SourceInfo* each : sources) {
    const SourceInfo& source = *each;
    // The numbers below are the scan's; they say nothing once another disk has taken one of them.
    if (auto changed = source_disk_changed(source)) return refuse(std::move(*changed));

    if (source.serial && *source.serial != 0 && *source.serial == vol.serial)
      return refuse(
          "目的地 " + vol.letter + " 與掃描來源 " + source.label + " 是同一個磁碟區（序號 " +
          hex8(vol.serial) +
          "）。寫入復原檔案會直接覆蓋掉尚未救出的資料，操作已阻擋。請改選另一顆實體硬碟或外接 USB 裝置。");

    // Without knowing both sides' disks, "no overlap" would be a guess.
    if (!disks_known)
      return refuse("無法確認目的地 " + vol.letter +
                    " 位於哪一顆實體硬碟，無法保證寫入不會動到掃描來源，操作已阻擋。" +
                    "請改選另一顆可辨識的實體硬碟或外接 USB 裝置。");
    if (source.disks.empty())
      return refuse("無法確認掃描來源 " + source.label +
                    " 位於哪一顆實體硬碟，無法保證寫入不會動到它，操作已阻擋。");

    std::vector<uint32_t> shared;
    for (uint32_t d : check.destination_disks)
      if (std::find(source.disks.begin(), source.disks.end(), d) != source.disks.end()) shared.push_back(d);
    // What the source's disks were when it was read, met beneath the destination: the same disk, whatever
    // number either has now (disks renumbered during the check, a disk the description does not list).
    std::string met;
    for (size_t i = 0; i < check.lands_in.size() && met.empty(); ++i)
      if (std::find(source.keys.begin(), source.keys.end(), check.lands_in[i]) != source.keys.end())
        met = check.lands_in_names[i];
    if (shared.empty() && met.empty()) continue;
    const std::string drive = shared.empty() ? met : "PhysicalDrive" + disk_numbers(shared);
    if (!source.reader.empty())
      return refuse("目的地 " + vol.letter + " 所在的 " + drive + " 正由" + source.reader +
                    "讀取，寫入會覆蓋掉要救回的資料，操作已阻擋。請改選另一顆實體硬碟，或等那項工作結束。");
    if (shared.empty())
      return refuse("目的地 " + vol.letter + " 寫入時會落在 " + met + "，也就是掃描來源 " + source.label +
                    " 所在的磁碟。寫入會覆蓋掉要救回的資料，操作已阻擋。請選擇另一顆實體硬碟。");
    return refuse(
        "目的地 " + vol.letter + " 與掃描來源位於同一顆實體硬碟 (" + drive +
        ")。即使是不同的分割區，寫入時仍可能動到正在救援的磁區，操作已阻擋。請選擇另一顆實體硬碟。");
  }

  // A 5 % margin, saturating so that a huge request cannot wrap around into a small one.
  const uint64_t margin = required_bytes / 20;
  const uint64_t needed = saturating_add(required_bytes, margin);
  // A volume whose free space the system does not tell may be full: it is not written on a guess.
  if (!vol.free_known)
    return refuse("目的地 " + vol.letter + " 的可用空間無法得知，無法確認放得下 " + amount(needed, needed) +
                  " 的復原資料。寫到一半空間用盡會讓檔案全部不完整，操作已阻擋。");
  if (vol.free_bytes < needed)
    return refuse("目的地 " + vol.letter + " 可用空間 " + amount(vol.free_bytes, needed) + "，不足以存放 " +
                  amount(needed, needed) + " 的復原資料。寫到一半空間用盡會讓檔案全部不完整，操作已阻擋。");

  // The test file goes beneath the volume's root as it was opened and confirmed on none of the sources'
  // disks, never by a path looked up again: a link swapped in since cannot carry it onto a source.
  if (!write_test) {
    check.allowed = true;
    return check;
  }
  auto test_root = platform::WriteRoot::open(vol.root);
  if (!test_root)
    return refuse("目的地 " + vol.letter + " 無法寫入: " + fmt_core_error(io_error(test_root.error())));
  if (auto same = confirm_write_root(*test_root, check, with_disks_of(primary, others)); !same)
    return refuse(same.error().text());
  if (auto test = destination_write_test(*test_root); !test)
    return refuse("目的地 " + vol.letter + " 無法寫入: " + fmt_core_error(test.error()));

  if (vol.drive_type == "removable")
    check.warnings.push_back(vol.letter + " 是可卸除裝置。救援期間請勿拔除，否則已寫入的檔案可能損毀。");
  if (vol.filesystem == "FAT32" && required_bytes > 4294967296ull)
    check.warnings.push_back(
        "目的地是 FAT32，單一檔案上限 4 GB。超過的檔案會寫入失敗，建議改用 NTFS 或 exFAT。");
  if (needed > UINT64_MAX / 2 || vol.free_bytes < 2 * needed) {
    const double spare = (static_cast<double>(vol.free_bytes) / static_cast<double>(needed) - 1.0) * 100.0;
    check.warnings.push_back("目的地剩餘空間只比需求多 " + decimal(spare, 0) + "%，建議預留更多餘裕。");
  }
  if (vol.drive_type == "remote")
    check.warnings.push_back("目的地是網路磁碟機，寫入速度會成為瓶頸，且連線中斷會中止救援。");

  check.allowed = true;
  // A place on none of the machine's disks (a folder of the host, a memory file system) is named by what it
  // was followed down to: an empty list of disks would read as a disk left out.
  std::string below;
  for (const std::string& name : check.lands_in_names) below += (below.empty() ? "" : "、") + name;
  const std::string disks_text =
      !check.destination_disks.empty() ? " 位於 PhysicalDrive[" + disk_numbers(check.destination_disks) + "]"
      : below.empty()                  ? " 不在列出的任何一顆實體硬碟上，也不在任何磁碟上（位於記憶體中的檔案系統）"
                      : " 不在列出的任何一顆實體硬碟上，寫入的資料落在 " + below;
  check.reason = "安全：目的地 " + vol.letter + disks_text + "，與來源 PhysicalDrive[" +
                 disk_numbers(primary.disks) + "] 無重疊";
  return check;
}

}  // namespace

SourceInfo with_disks_of(const SourceInfo& source, const std::vector<SourceInfo>& others) {
  SourceInfo out = source;
  for (const SourceInfo& o : others) out.disks = merged(std::move(out.disks), o.disks);
  return out;
}

Result<void> confirm_write_root(const platform::WriteRoot& root, const DestinationCheck& verdict,
                                const SourceInfo& source) {
  auto where = root.location();
  bool same = where && where->disks_known && same_root(where->root, verdict.destination_root);
  const auto disks = same ? with_disks_beneath(where->disks) : std::nullopt;
  same = same && disks && !shares_disk(*disks, source.disks);
  if (same) return {};
  return fail(CoreError::unsafe_destination("目的地 " + verdict.destination_root +
                                            " 在檢查之後已經改變，無法確認寫入的位置，操作已阻擋。"));
}

Result<platform::WriteRoot> open_write_root(std::string_view folder, const DestinationCheck& verdict,
                                            const SourceInfo& source) {
  auto is_separator = [](char c) { return c == '\\' || c == '/'; };
  std::string text(folder);
  while (text.size() > 1 && is_separator(text.back()) && !(text.size() == 3 && text[1] == ':'))
    text.pop_back();
  // The longest leading part that exists, cut at separators; a drive keeps its root's backslash.
  std::string existing = text;
  std::string missing;
  while (!platform::path_exists(existing)) {
    const size_t cut = existing.find_last_of("\\/");
    if (cut == std::string::npos) break;
    std::string name = existing.substr(cut + 1);
    if (!name.empty()) missing = missing.empty() ? name : name + "\\" + missing;
    const bool drive_root = cut == 2 && existing[1] == ':';
    existing = existing.substr(0, cut == 0 || drive_root ? cut + 1 : cut);
    if (cut == 0 || drive_root) break;
  }
  auto root = platform::WriteRoot::open(existing);
  if (!root) return fail(platform::io_error(root.error()));
  if (auto same = confirm_write_root(*root, verdict, source); !same) return fail(std::move(same).error());
  if (missing.empty()) return std::move(*root);
  if (auto made = root->create_folders(missing); !made) return fail(platform::io_error(made.error()));
  auto made_root = root->folder(missing);
  if (!made_root) return fail(platform::io_error(made_root.error()));
  if (auto same = confirm_write_root(*made_root, verdict, source); !same)
    return fail(std::move(same).error());
  return std::move(*made_root);
}

Result<void> destination_write_test(std::string_view folder) {
  auto root = platform::WriteRoot::open(folder);
  if (!root) return fail(io_error(root.error()));
  return destination_write_test(*root);
}

Result<void> destination_write_test(platform::WriteRoot& root) {
  const std::string name = kWriteTestPrefix + std::to_string(platform::process_id());
  // A plain file left at the name is replaced; a link, pipe or anything else there is refused unopened.
  auto made = root.create_file(name, false);
  if (!made) return fail(io_error(made.error()));
  if (auto w = platform::write_file(*made, kWriteTestBytes); !w) return fail(io_error(w.error()));
  // Read back through the same handle: the bytes of the file that was made, not of what has the name now.
  if (auto s = platform::seek_file(*made, 0); !s) return fail(io_error(s.error()));
  std::string back;
  char buf[64];
  for (;;) {
    auto n = platform::read_file(*made, buf, sizeof buf);
    if (!n) return fail(io_error(n.error()));
    if (*n == 0) break;
    back.append(buf, *n);
    if (back.size() > sizeof kWriteTestBytes) break;  // already longer than what was written
  }
  (void)root.remove_file(name, *made);
  if (back != kWriteTestBytes) return fail(CoreError::other("寫入測試的內容讀回來不一致"));
  return {};
}

}  // namespace velmora
