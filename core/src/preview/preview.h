// What is really on the disk at the start of a found file, as hex rows, and how well it can be restored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/core_error.h"
#include "ntfs/raw_record.h"
#include "records/records.h"

namespace velmora {

struct HexRow {
  uint64_t offset = 0;  // from the file's first byte
  std::string hex;      // "FF D8 FF E0 ..."
  std::string ascii;    // printable bytes as they are, every other byte as "."
};

struct PreviewResult {
  std::string file_name;
  std::string file_path;
  uint64_t file_size = 0;
  uint64_t data_offset = 0;
  uint64_t lba = 0;
  uint32_t sector_size = 512;
  uint64_t bytes_read = 0;
  std::vector<HexRow> rows;
  bool signature_valid = false;
  std::optional<std::string> detected_type;
  uint8_t repairability = 0;
  std::string verdict;
};

constexpr size_t kPreviewBytes = 4096;

// Reads up to 4,096 leading bytes of the record from the physical disk that holds it and rates them. A file
// from the master file table that NTFS keeps compressed is read through its volume, which starts at
// `volume_offset` on the disk, and shown decompressed; without the offset it cannot be shown.
Result<PreviewResult> preview_file(const FileEntry& entry, uint32_t disk_number,
                                   std::optional<uint64_t> volume_offset = std::nullopt);

// The parts of the preview that work on bytes already read; `result` carries the record's fields in.
std::vector<HexRow> hex_rows(std::span<const std::byte> bytes);
// `host` is the master-file-table record that holds a carved file, when one does (ntfs/raw_record.h);
// `hole_first`, that the file begins with a sparse hole, whose zeros are its own.
void rate_preview_bytes(const FileEntry& entry, std::span<const std::byte> bytes, PreviewResult& result,
                        const RawRecordHost* host = nullptr, bool hole_first = false);
std::string_view repairability_label(uint8_t percent);

// Where the bytes of a file that are not on this disk are (FileEntry::data_place, elsewhere_percent): the
// verdict's reason, and what every window's details show. Empty when every byte is here.
std::string data_elsewhere_text(DataPlace place, uint8_t percent);
// The verdict's reason for a system-compressed file, whose bytes are shown decoded.
inline constexpr const char* kSystemCompressedReason = "Windows 系統壓縮檔 (WOF)，內容已解壓顯示";

// What a deleted file whose clusters another file took since has lost (FileEntry::reused_percent); the
// verdict's reason, and the warning every window's details show. Empty when nothing was taken.
std::string reused_space_text(uint8_t percent);

// From this repairability on the verdict is good ("可修復率良好" and above); every window shows it so.
inline constexpr uint8_t kGoodRepairability = 70;
constexpr bool repairability_good(uint8_t percent) { return percent >= kGoodRepairability; }

}  // namespace velmora
