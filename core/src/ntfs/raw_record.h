// Master-file-table records met in raw disk bytes, where no table says they are records: a deep scan finds
// the small files that NTFS keeps inside their records there. On the disk the last two bytes of every
// 512-byte block of a record hold the update sequence number, the bytes they stand for being saved in the
// record's update sequence array; these readers give such bytes back as they were.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velmora {

// Largest record accepted (records are 1,024 bytes, or a sector of 4,096 bytes on some volumes).
inline constexpr uint32_t kMaxRawRecordSize = 4096;

// Undoes the fix-ups of every whole record of `bytes` (whose first byte lies at device offset `offset`)
// that begins at a 512-byte boundary of the device with a "FILE" header and an update sequence array that
// holds for every block. When there is one, `out` receives a copy of `bytes` with them undone and the
// answer is true; otherwise `out` is left alone. Records cut by the ends of `bytes` are left as they are.
bool undo_raw_record_fixups(std::span<const std::byte> bytes, uint64_t offset, std::vector<std::byte>& out);

// The record that holds the file [file_start, file_start + file_size), if any, and how its bytes come back.
struct RawRecordHost {
  enum class State : uint8_t {
    None,       // no record header before the file: its bytes are as they lie
    Fixed,      // the file lies wholly in a record whose array holds: `patches` give its bytes back
    Unfixable,  // the file starts in a record, but its bytes cannot all be given back: `reason` says why
  };
  State state = State::None;
  uint64_t record_start = 0;
  uint32_t record_size = 0;
  // The saved bytes of the blocks whose last two bytes lie in the file, by device offset: empty when the
  // array cannot be read.
  struct Patch {
    uint64_t at = 0;
    std::array<std::byte, 2> value{};
  };
  std::vector<Patch> patches;
  std::string reason;

  // Puts the saved bytes back into `bytes`, whose first byte lies at device offset `at`.
  void apply(std::span<std::byte> bytes, uint64_t at) const;
};

// Where the window of device bytes around a file must begin and how long it must be for raw_record_host:
// from the earliest block a record holding the file's first byte can begin at, to the end of the latest
// record that can hold it.
uint64_t raw_record_window_start(uint64_t file_start);
uint64_t raw_record_window_length(uint64_t file_start);

// Finds the record that holds the file's first byte in `window` (device bytes from `window_at`, as much of
// raw_record_window_start/length as could be read): the nearest "FILE" header at a 512-byte boundary at or
// before the file whose record reaches past the file's first byte.
RawRecordHost raw_record_host(std::span<const std::byte> window, uint64_t window_at, uint64_t file_start,
                              uint64_t file_size);

// The reasons a file inside a record cannot be given back as it was.
inline constexpr const char* kRecordArrayUnreadable =
    "此檔案位於 $MFT 記錄中，但記錄的更新序列陣列無法讀取，每 512 bytes 結尾的 2 bytes 無法還原為原始內容";
inline constexpr const char* kRecordTorn =
    "此檔案位於 $MFT 記錄中，但記錄的更新序列號不符（寫入時中斷），每 512 bytes 結尾的 2 bytes "
    "無法還原為原始內容";
inline constexpr const char* kRecordCrossed =
    "此檔案位於 $MFT 記錄中，但檔案長度超出記錄結尾，超出的部分不屬於此檔案";

}  // namespace velmora
