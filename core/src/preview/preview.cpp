#include "preview/preview.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "disk/device_read.h"
#include "disk/physical_disks.h"
#include "disk/record_host.h"
#include "mft/file_content.h"
#include "mft/mft_paths.h"
#include "mft/ntfs_volume.h"
#include "scan/signatures.h"
#include "scan/size_rules.h"
#include "util/unicode_lower.h"

namespace velmora {

namespace {

struct AlsoAccepted {
  std::string_view row_ext;
  std::array<std::string_view, 7> exts;
};

// Extensions a signature row accepts besides its own.
constexpr std::array<AlsoAccepted, 6> kAlsoAccepted = {{
    {"jpg", {"jpeg"}},
    {"tif", {"tiff"}},
    {"heic", {"heif"}},
    {"zip", {"odt", "ods", "jar", "docx", "xlsx", "pptx", "epub"}},
    {"doc", {"xls", "ppt", "msi"}},
    {"mp4", {"m4v", "m4a"}},
}};

bool row_accepts(std::string_view row_ext, std::string_view ext) {
  if (row_ext == ext) return true;
  for (const auto& a : kAlsoAccepted)
    if (a.row_ext == row_ext)
      return std::find(a.exts.begin(), a.exts.end(), ext) != a.exts.end() && !ext.empty();
  return false;
}

bool header_at(const SignatureEntry& row, std::span<const std::byte> b) {
  auto h = row.header_bytes();
  if (row.header_offset + h.size() > b.size()) return false;
  return std::equal(h.begin(), h.end(), b.begin() + static_cast<ptrdiff_t>(row.header_offset));
}

const char kCompressedWithoutVolume[] =
    "此檔案為 NTFS 壓縮檔，需從所在磁碟區解壓才能檢視，但未指定磁碟區位置";

// The leading bytes of a file of the master file table from its first byte, as NTFS gives them: read through
// its record's runs, wherever its first cluster on the disk (the data offset) lies, so that a hole and what
// lies past the valid data length are zeros and compressed units come back decoded. When the record cannot be
// had (no volume there, a record that cannot be read or parsed) there are no bytes and `unavailable` says
// why; a record another file took since, and bytes that cannot be read, are errors.
struct LeadingBytes {
  std::optional<std::vector<std::byte>> bytes;
  std::optional<CoreError> unavailable;
  // The file begins with a hole (a sparse run that NTFS never gave clusters): its leading zeros are the
  // file's own, not clusters lost.
  bool hole_first = false;
};

Result<LeadingBytes> file_leading_bytes(const FileEntry& entry, uint32_t disk_number, uint64_t volume_offset,
                                        uint64_t wanted) {
  LeadingBytes out;
  auto disk = open_disk_source(disk_number);
  if (!disk) {
    out.unavailable = std::move(disk).error();
    return out;
  }
  auto volume = open_ntfs_volume(*disk, volume_offset);
  if (!volume) {
    out.unavailable = std::move(volume).error();
    return out;
  }
  auto read = read_mft_record(*volume, *entry.mft_record);
  if (!read || !read->has_value()) {
    out.unavailable =
        !read ? std::move(read).error()
              : CoreError::other("MFT 記錄 #" + std::to_string(*entry.mft_record) + " 已無法解析");
    return out;
  }
  if (auto changed = record_changed_since_scan(entry, **read)) return fail(CoreError::other(*changed));
  MftFileRecord& record = **read;
  read_reparse_value(*volume, record);
  const std::unique_ptr<FileContent> content = FileContent::open(*volume, record);
  if (content->failure()) return fail(CoreError::other(*content->failure()));
  if (content->place() == DataPlace::SystemCompressed) {
    NtfsFileData data = content->read(0, wanted);
    if (data.unreadable_bytes > 0) {
      if (data.read_error && data.undecodable_bytes == 0) return fail(std::move(*data.read_error));
      return fail(CoreError::other(
          "系統壓縮檔的開頭有 " + std::to_string(data.unreadable_bytes) + " bytes 無法讀取或解壓" +
          (data.read_error ? "：" + fmt_core_error(*data.read_error) : std::string())));
    }
    out.bytes = std::move(data.bytes);
    return out;
  }
  if (content->not_here() > 0) {
    NtfsFileData lead = content->read(0, wanted);
    if (lead.elsewhere_bytes > 0)
      return fail(CoreError::other("檔案開頭有 " + std::to_string(lead.elsewhere_bytes) + " bytes " +
                                   std::string(not_here_phrase(content->place())) + "，無法檢視"));
  }
  out.hole_first =
      !record.stream_compressed && record.stream_head && record.data_first_vcn == 0 && !record.runs.empty() &&
      record.runs.front().kind == DataRun::kSparse &&
      record.runs.front().count * volume->bytes_per_cluster >= std::min<uint64_t>(entry.size, 512);
  NtfsFileData data = read_file_data(*volume, record, wanted);
  if (data.unreadable_bytes > 0) {
    if (entry.compressed)
      return fail(CoreError::other("NTFS 壓縮檔的開頭有 " + std::to_string(data.unreadable_bytes) +
                                   " bytes 無法讀取或解壓"));
    if (data.read_error) return fail(std::move(*data.read_error));
    return fail(CoreError::other("檔案開頭有 " + std::to_string(data.unreadable_bytes) + " bytes 無法讀取"));
  }
  out.bytes = std::move(data.bytes);
  return out;
}

}  // namespace

std::string data_elsewhere_text(DataPlace place, uint8_t percent) {
  if (percent == 0) return {};
  if (percent < 100) return "內容有 " + std::to_string(percent) + "% " + std::string(not_here_phrase(place));
  switch (place) {
    case DataPlace::Cloud:
      return "內容儲存在雲端，不在此磁碟上（磁碟上只有雲端檔案的預留位置）";
    case DataPlace::Deduplicated:
      return "內容存放在重複資料刪除的區塊存放區，不在此檔案的叢集中";
    case DataPlace::Hsm:
      return "內容已由階層式儲存移至其他媒體，不在此磁碟上";
    default:
      return "內容存放在其他位置，不在此磁碟上";
  }
}

std::string reused_space_text(uint8_t percent) {
  if (percent == 0) return {};
  if (percent >= 100) return "磁碟空間已全部被其他檔案重新使用，內容已被覆寫";
  return "磁碟空間已有 " + std::to_string(percent) + "% 被其他檔案重新使用，這部分內容已被覆寫";
}

std::string_view repairability_label(uint8_t percent) {
  if (percent >= 90) return "可修復率極高";
  if (repairability_good(percent)) return "可修復率良好";
  if (percent >= 40) return "部分可修復";
  if (percent >= 1) return "可修復率低";
  return "無法修復";
}

std::vector<HexRow> hex_rows(std::span<const std::byte> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::vector<HexRow> rows;
  rows.reserve((bytes.size() + 15) / 16);
  for (size_t at = 0; at < bytes.size(); at += 16) {
    HexRow row;
    row.offset = at;
    size_t n = std::min<size_t>(16, bytes.size() - at);
    for (size_t i = 0; i < n; ++i) {
      auto v = std::to_integer<uint8_t>(bytes[at + i]);
      if (i) row.hex += ' ';
      row.hex += kDigits[v >> 4];
      row.hex += kDigits[v & 15];
      row.ascii += (v >= 0x20 && v <= 0x7E) ? static_cast<char>(v) : '.';
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void rate_preview_bytes(const FileEntry& entry, std::span<const std::byte> b, PreviewResult& r,
                        const RawRecordHost* host, bool hole_first) {
  r.bytes_read = b.size();
  r.rows = hex_rows(b);
  if (b.empty()) {
    r.signature_valid = false;
    r.detected_type.reset();
    r.repairability = 0;
    r.verdict = "無法讀取此檔案的任何內容 —— 起始磁區已損壞或無法存取";
    return;
  }
  const std::string ext = to_lower(entry.ext);
  const SignatureEntry* matched = nullptr;
  for (const auto& row : SIGNATURE_TABLE)
    if (header_at(row, b)) {
      matched = &row;
      break;
    }
  // The header of the record's own kind is said to be whole only of a structure that was checked: one that
  // breaks is no header of the kind, one the bytes end before is not judged.
  bool checked = false;
  if (matched) {
    r.detected_type = std::string(matched->ext);
    r.signature_valid = row_accepts(matched->ext, ext);
    if (r.signature_valid) {
      const StartConfirmation c = confirm_start(size_t(matched - SIGNATURE_TABLE.data()), b);
      r.signature_valid = c != StartConfirmation::Broken;
      if (c == StartConfirmation::Broken) r.detected_type.reset();
      checked = c == StartConfirmation::Confirmed;
    }
  } else {
    r.detected_type.reset();
    r.signature_valid = !(!ext.empty() && is_signature_extension(ext));
  }

  int score = entry.confidence;
  std::vector<std::string> reasons;
  if (is_signature_extension(entry.ext)) {
    if (r.signature_valid) {
      if (checked) {
        score += 10;
        reasons.push_back("標頭特徵完整");
      }
    } else if (r.detected_type) {
      score -= 25;
      reasons.push_back("標頭顯示這其實是 " + *r.detected_type + " 檔，不是 ." + entry.ext);
    } else {
      score -= 50;
      reasons.push_back("標頭已被覆寫（開頭的 bytes 不符合此格式）");
    }
  }
  const size_t lead = std::min<size_t>(b.size(), 512);
  if (hole_first) {
    reasons.push_back("檔案開頭是 NTFS 稀疏檔案的空洞，內容本來就是 0x00");
  } else if (std::all_of(b.begin(), b.begin() + static_cast<ptrdiff_t>(lead),
                         [](std::byte x) { return x == std::byte{0}; })) {
    score -= 45;
    reasons.push_back("前 512 bytes 全為 0x00，叢集內容已遺失");
  }
  // Bytes another file wrote can carry a sound header: they never lift the score above what is left free.
  if (entry.reused_percent > 0) {
    reasons.push_back(reused_space_text(entry.reused_percent));
    score = std::min(score, static_cast<int>(entry.confidence));
  }
  // Bytes that are not on this disk earn nothing, whatever the leading ones show.
  if (entry.elsewhere_percent > 0) {
    reasons.push_back(data_elsewhere_text(entry.data_place, entry.elsewhere_percent));
    score = std::min(score, static_cast<int>(entry.confidence));
  }
  if (entry.data_place == DataPlace::SystemCompressed) reasons.push_back(kSystemCompressedReason);
  if (entry.origin == FileOrigin::Carved) {
    score -= 5;
    reasons.push_back("由特徵碼雕刻，檔案長度為估算值");
    if (host && host->state == RawRecordHost::State::Fixed) {
      reasons.push_back("位於 $MFT 記錄中，已還原記錄每 512 bytes 結尾的原始內容");
    } else if (host && host->state == RawRecordHost::State::Unfixable) {
      score -= 40;
      reasons.push_back(host->reason);
    }
    if (entry.cut_short) {
      score -= 40;
      reasons.push_back(kCutShortReason);
    }
  } else {
    reasons.push_back("叢集配置表 (Data Runs) 可用");
  }
  if (entry.compressed) reasons.push_back("NTFS 壓縮檔，需完整叢集鏈才能解壓");
  if (entry.encrypted) {
    reasons.push_back("EFS 加密，沒有原使用者的金鑰無法讀取內容");
    score = std::min(score, 20);
  }

  r.repairability = static_cast<uint8_t>(std::clamp(score, 0, 100));
  std::string joined;
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) joined += "；";
    joined += reasons[i];
  }
  r.verdict = std::string(repairability_label(r.repairability)) + " " + std::to_string(r.repairability) +
              "% — " + joined;
}

Result<PreviewResult> preview_file(const FileEntry& entry, uint32_t disk_number,
                                   std::optional<uint64_t> volume_offset) {
  if (entry.elsewhere_percent >= 100)
    return fail(
        CoreError::other(data_elsewhere_text(entry.data_place, entry.elsewhere_percent) + "，無法檢視"));
  if (!entry.data_offset)
    return fail(CoreError::other("此檔案的內容常駐於 MFT 記錄內，沒有獨立的磁碟位置可供 Hex 檢視"));
  uint32_t sector = 512;
  for (const auto& d : list_physical_disks(false))
    if (d.index == disk_number) {
      sector = std::max<uint32_t>(d.bytes_per_sector, 512);
      break;
    }

  const uint64_t offset = *entry.data_offset;
  const uint64_t wanted = std::min<uint64_t>(std::max<uint64_t>(entry.size, 1), kPreviewBytes);
  auto result = [&] {
    PreviewResult r;
    r.file_name = entry.name;
    r.file_path = entry.path;
    r.file_size = entry.size;
    r.data_offset = offset;
    r.lba = offset / sector;
    r.sector_size = sector;
    return r;
  };
  // A file of the table is shown from its own first byte: its data offset is only where its first cluster
  // on the disk lies, which a hole or a fragment may put anywhere in the file.
  // A system-compressed file's clusters hold its compressed stream: it too is shown only decoded.
  const bool compressed = entry.origin == FileOrigin::Mft &&
                          (entry.compressed || entry.data_place == DataPlace::SystemCompressed);
  if (compressed && (!volume_offset || !entry.mft_record))
    return fail(CoreError::other(kCompressedWithoutVolume));
  if (entry.origin == FileOrigin::Mft && entry.mft_record && volume_offset &&
      (compressed || entry.size > 0)) {
    auto lead = file_leading_bytes(entry, disk_number, *volume_offset, wanted);
    if (!lead) return fail(std::move(lead).error());
    if (lead->bytes) {
      PreviewResult r = result();
      rate_preview_bytes(entry, *lead->bytes, r, nullptr, lead->hole_first);
      return r;
    }
    // NTFS-compressed clusters are no file's bytes as they lie; plain ones are, at the data offset.
    if (compressed) return fail(std::move(*lead->unavailable));
  }
  const uint64_t skip = offset % sector;
  const uint64_t length = (wanted + skip + sector - 1) / sector * sector;
  const uint64_t start = offset - skip;

  auto device = open_physical_drive(disk_number);
  if (!device) return fail(std::move(device).error());
  auto buffer = AlignedBuffer::allocate(length);
  if (!buffer) return fail(std::move(buffer).error());
  platform::ReadOutcome out =
      platform::read_at(*device, start, buffer->data(), static_cast<uint32_t>(length));
  if (out.code != 0) {
    if (out.code == platform::win::kCrc || out.code == platform::win::kSectorNotFound)
      return fail(CoreError::bad_sector(offset / sector, out.code));
    return fail(CoreError::win32("ReadFile(preview)", out.code));
  }

  PreviewResult r = result();
  std::span<std::byte> bytes;
  if (out.bytes > skip) {
    uint64_t end = std::min<uint64_t>(out.bytes, wanted + skip);
    bytes = std::span<std::byte>(buffer->data() + skip, static_cast<size_t>(end - skip));
  }
  // A carved file inside a master-file-table record is shown as it was written, without the record's
  // update sequence numbers.
  std::optional<RawRecordHost> host;
  if (entry.origin == FileOrigin::Carved) {
    if (auto disk = open_disk_source(disk_number)) {
      host = carved_record_host(*disk, offset, entry.size);
      host->apply(bytes, offset);
    }
  }
  rate_preview_bytes(entry, bytes, r, host ? &*host : nullptr);
  return r;
}

}  // namespace velmora
