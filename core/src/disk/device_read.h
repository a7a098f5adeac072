// Sector-aligned reads of physical disks: synchronous reads through a DiskSource and the completion-queue
// reader of the deep scan. The only place where the core touches a disk's sectors; nothing here writes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/core_error.h"
#include "platform/platform.h"

namespace velmora {

// UTF-8 to UTF-16 with one terminating NUL unit.
std::u16string to_wide_path(std::string_view text);

// "\\.\PhysicalDrive" followed by the number.
std::string physical_drive_path(uint32_t disk_number);

// Page-aligned memory whose capacity is a multiple of 4,096 bytes; frees once.
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  // Allocates `bytes` rounded up to 4,096 (a zero size is refused, as VirtualAlloc refuses it).
  static Result<AlignedBuffer> allocate(uint64_t bytes);
  AlignedBuffer(AlignedBuffer&& o) noexcept;
  AlignedBuffer& operator=(AlignedBuffer&& o) noexcept;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;
  ~AlignedBuffer();

  std::byte* data() { return static_cast<std::byte*>(memory_); }
  const std::byte* data() const { return static_cast<const std::byte*>(memory_); }
  uint64_t capacity() const { return capacity_; }
  // Bytes the device actually returned.
  uint64_t len() const { return len_; }
  void set_len(uint64_t n) { len_ = n; }
  std::span<const std::byte> bytes() const { return {data(), static_cast<size_t>(len_)}; }

 private:
  void* memory_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t len_ = 0;
};

struct AlignedRead {
  AlignedBuffer buffer;
  // Position inside the buffer of the first requested byte.
  uint64_t lead_in = 0;
  // The requested bytes that came back (may be shorter than asked at the end of the disk).
  std::span<const std::byte> data(uint64_t length) const;
};

// An open physical disk for synchronous reads, made by open_disk_source.
struct DiskSource {
  platform::Device handle;
  uint64_t size_bytes = 0;
  uint32_t disk_index = 0;
  uint32_t sector_size = 512;  // never below 512
};

struct TolerantRead {
  std::vector<std::byte> sector_data;  // count x sector size, zero where nothing could be read
  std::vector<uint64_t> bad_sectors;   // ascending LBAs that stayed unreadable or came back short
  std::optional<CoreError> error;      // why the last of them failed, when the read said
};

// What the synchronous reads of one thread answer to while the scope lives (scopes nest; the innermost
// counts): once `stop` is set, every read is refused at once with ReadFile error 995 (as a cancelled read is
// on Windows) without reaching the disk, so that a job told to stop does not sit through one slow read after
// another on its way out; `on_read`, when given, is called on the thread after each read that reached the
// disk, with the number of such reads so far. Reads already issued are not cut short: the stop comes after
// the read in flight.
class ReadWatchScope {
 public:
  explicit ReadWatchScope(const std::atomic<bool>* stop, std::function<void(uint64_t reads)> on_read = {});
  ~ReadWatchScope();
  ReadWatchScope(const ReadWatchScope&) = delete;
  ReadWatchScope& operator=(const ReadWatchScope&) = delete;

  // Reads refused because of the stop so far.
  uint64_t refused() const { return refused_; }
  // Reads that reached the disk so far.
  uint64_t reads() const { return reads_; }
  // Reads refused so far by the innermost scope of this thread; 0 without one.
  static uint64_t refused_here();
  // A read about to be issued on this thread: false when the stop refuses it.
  static bool admit();
  // A read of this thread has come back.
  static void returned();

 private:
  const std::atomic<bool>* stop_;
  std::function<void(uint64_t)> on_read_;
  ReadWatchScope* outer_;
  uint64_t refused_ = 0;
  uint64_t reads_ = 0;
};

Result<platform::Device> open_physical_drive(uint32_t disk_number);
Result<platform::Device> open_raw_overlapped(uint32_t disk_number);

// The one place a read is issued. Offset and length must be multiples of the sector size, and the length
// below 4 GiB (a read travels as a 32-bit count); every check comes before any I/O.
Result<uint32_t> read_at(platform::Device& handle, uint32_t sector_size, uint64_t offset, uint64_t length,
                         void* buffer, uint64_t capacity);
Result<AlignedBuffer> read_sectors(DiskSource& source, uint64_t lba, uint32_t count);
// Reads the whole sectors covering [offset, offset + length).
Result<AlignedRead> read_at_aligned(DiskSource& source, uint64_t offset, uint64_t length);
// Never fails: falls back to sector-by-sector reads and zero-fills what stays unreadable.
TolerantRead read_sectors_tolerant(DiskSource& source, uint64_t lba, uint32_t count);

struct ReadChunk {
  uint64_t chunk_offset = 0;
  std::vector<std::byte> chunk_data;
};

// Keeps eight reads of one byte range in flight and hands back whichever completes first.
class IocpReader {
 public:
  static constexpr int kSlots = 8;
  static constexpr uint32_t kWaitMs = 5000;
  static constexpr uint32_t kStopPollMs = 100;

  IocpReader(IocpReader&&) noexcept;
  IocpReader& operator=(IocpReader&&) noexcept;
  // Cancels and waits for reads still in flight before any buffer is freed.
  ~IocpReader();

  // A chunk, or nothing when the range is exhausted and no read is outstanding. A read the system refuses
  // at once is reported like a failed completion of its chunk (BadSector for codes 23 and 27, otherwise
  // Win32 "ReadFile"), one per call, so that the caller counts it.
  // With `stop`, the wait for a completion looks at the flag every kStopPollMs and, once it is set, gives up
  // with GetQueuedCompletionStatus error 995, leaving the reads in flight to the reader's destruction.
  Result<std::optional<ReadChunk>> next_chunk(const std::atomic<bool>* stop = nullptr);
  // The chunk that the error last given by next_chunk lost, as device offset and length, whatever the error;
  // nothing when that error lost no chunk (a wait that timed out leaves the read in flight).
  std::optional<std::pair<uint64_t, uint64_t>> failed_chunk() const;

  uint32_t sector_size() const;
  size_t reads_in_flight() const;

  struct State;

 private:
  friend Result<IocpReader> create_iocp_reader(platform::Device& device, uint64_t start, uint64_t end,
                                               uint64_t chunk_length, uint32_t sector_size);
  explicit IocpReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `device` is borrowed: opened with open_raw_overlapped and closed by the caller after the reader is gone.
// A device handle belongs to one completion port for its whole life, so each reader needs a handle of its
// own. The chunk length, rounded up to whole sectors, must be at least one byte and below 4 GiB; each slot
// buffer holds that rounded length, so no request can outgrow its buffer whatever the sector size.
Result<IocpReader> create_iocp_reader(platform::Device& device, uint64_t start, uint64_t end,
                                      uint64_t chunk_length, uint32_t sector_size);

}  // namespace velmora
