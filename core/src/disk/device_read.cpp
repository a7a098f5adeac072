/*
 * Reads raw sectors from physical drives, either one blocking read at a time or as a queue of
 * overlapped reads. The blocking calls meet in read_at, which checks size and alignment, asks the
 * thread's ReadWatchScope for leave and turns system codes into CoreError; read_sectors and
 * read_at_aligned wrap it with a buffer of their own, and read_sectors_tolerant retries sector by
 * sector. IocpReader instead keeps its slots filled and gives out one chunk or one error per
 * next_chunk call, in order of completion rather than of offset.
 */
#include "disk/device_read.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "util/utf.h"

namespace velmora {

namespace {

constexpr uint64_t kPage = 4096;
// A read travels as a 32-bit byte count, so one request must stay below 4 GiB.
constexpr uint64_t kSingleReadLimit = uint64_t{1} << 32;

// The floor of 512 also keeps a reported size of 0 from becoming a division by zero in the
// remainder and sector computations.
uint32_t effective_sector_size(uint32_t sector_size) { return std::max<uint32_t>(sector_size, 512); }

// Rounds `value` up to a multiple of `unit`; saturates instead of wrapping at the top of the range.
uint64_t round_up(uint64_t value, uint64_t unit) {
  const uint64_t rem = value % unit;
  if (rem == 0) return value;
  const uint64_t add = unit - rem;
  if (value > std::numeric_limits<uint64_t>::max() - add) return std::numeric_limits<uint64_t>::max();
  return value + add;
}

CoreError read_too_long(uint64_t length) {
  return CoreError::other("單次讀取長度過大: " + std::to_string(length) + " bytes，必須小於 4 GiB");
}

CoreError open_error(uint32_t code, const char* operation) {
  if (code == platform::win::kAccessDenied) return CoreError::admin_required();
  return CoreError::win32(operation, code);
}

}  // namespace

// The terminating zero is pushed into the string itself, so size() counts it.
std::u16string to_wide_path(std::string_view text) {
  std::u16string out;
  out.reserve(text.size() + 1);
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t n = decode_utf8(text, i, cp);
    if (n == 0) {
      // Text that is not UTF-8 cannot name a device; keep going with a replacement character.
      append_utf16(out, kReplacementChar);
      ++i;
      continue;
    }
    append_utf16(out, cp);
    i += n;
  }
  out.push_back(u'\0');
  return out;
}

std::string physical_drive_path(uint32_t disk_number) {
  return "\\\\.\\PhysicalDrive" + std::to_string(disk_number);
}

// ---------------------------------------------------------------------------------------------------------
// AlignedBuffer

Result<AlignedBuffer> AlignedBuffer::allocate(uint64_t bytes) {
  // Checked before rounding, so the rounded capacity still fits in size_t when it is cast below.
  if (bytes > std::numeric_limits<size_t>::max() - (kPage - 1))
    return fail(CoreError::win32("VirtualAlloc", platform::win::kNotEnoughMemory));
  const uint64_t capacity = round_up(bytes, kPage);
  auto memory = platform::alloc_pages(static_cast<size_t>(capacity));
  if (!memory) return fail(CoreError::win32("VirtualAlloc", memory.error()));
  AlignedBuffer b;
  b.memory_ = *memory;
  b.capacity_ = capacity;
  return b;
}

// Emptying the source leaves one owner for the pages: its destructor sees a null pointer and frees
// nothing.
AlignedBuffer::AlignedBuffer(AlignedBuffer&& o) noexcept
    : memory_(std::exchange(o.memory_, nullptr)),
      capacity_(std::exchange(o.capacity_, 0)),
      len_(std::exchange(o.len_, 0)) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& o) noexcept {
  // Without this test, assigning a buffer to itself would free the pages it goes on to use.
  if (this != &o) {
    if (memory_) platform::free_pages(memory_, static_cast<size_t>(capacity_));
    memory_ = std::exchange(o.memory_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
    len_ = std::exchange(o.len_, 0);
  }
  return *this;
}

AlignedBuffer::~AlignedBuffer() {
  if (memory_) platform::free_pages(memory_, static_cast<size_t>(capacity_));
}

// Skips the bytes read only for alignment and clips to what arrived. With lead_in 488 and length
// 100, a full read of 1024 bytes yields all 100, while a short one of 512 yields 24. The span
// points into this object's buffer and ends with it.
std::span<const std::byte> AlignedRead::data(uint64_t length) const {
  const uint64_t len = buffer.len();
  if (lead_in >= len) return {};
  const uint64_t available = std::min(length, len - lead_in);
  return {buffer.data() + lead_in, static_cast<size_t>(available)};
}

// ---------------------------------------------------------------------------------------------------------
// Opening and synchronous reads

Result<platform::Device> open_physical_drive(uint32_t disk_number) {
  auto dev = platform::open_physical_drive(disk_number, platform::DiskAccess::Read);
  if (!dev) return fail(open_error(dev.error(), "CreateFileW(PhysicalDrive)"));
  return std::move(*dev);
}

Result<platform::Device> open_raw_overlapped(uint32_t disk_number) {
  auto dev = platform::open_physical_drive(disk_number, platform::DiskAccess::ReadOverlapped);
  if (!dev) return fail(open_error(dev.error(), "CreateFileW(overlapped)"));
  return std::move(*dev);
}

namespace {
// The innermost scope on this thread. Blocking reads made on other threads do not see it.
thread_local ReadWatchScope* t_watch = nullptr;
}  // namespace

// Scopes form a chain through outer_, so they must end in reverse order on the thread that made
// them. The stop flag is held as a plain pointer and must outlive the scope.
ReadWatchScope::ReadWatchScope(const std::atomic<bool>* stop, std::function<void(uint64_t)> on_read)
    : stop_(stop), on_read_(std::move(on_read)), outer_(t_watch) {
  t_watch = this;
}

ReadWatchScope::~ReadWatchScope() { t_watch = outer_; }

uint64_t ReadWatchScope::refused_here() { return t_watch != nullptr ? t_watch->refused_ : 0; }

// Only the innermost scope is asked: a stop flag of an outer scope has no effect while an inner
// one is active. Without a scope or a flag the read goes ahead.
bool ReadWatchScope::admit() {
  ReadWatchScope* w = t_watch;
  if (w == nullptr || w->stop_ == nullptr || !w->stop_->load()) return true;
  ++w->refused_;
  return false;
}

// Counts a read whether it succeeded or failed, and runs the callback on the reading thread before
// read_at hands back its result.
void ReadWatchScope::returned() {
  ReadWatchScope* w = t_watch;
  if (w == nullptr) return;
  ++w->reads_;
  if (w->on_read_) w->on_read_(w->reads_);
}

// Success may cover fewer bytes than asked for, so callers have to use the returned count.
Result<uint32_t> read_at(platform::Device& handle, uint32_t sector_size, uint64_t offset, uint64_t length,
                         void* buffer, uint64_t capacity) {
  const uint32_t ss = effective_sector_size(sector_size);
  if (length > capacity)
    return fail(CoreError::other("緩衝區不足: 需要 " + std::to_string(length) + " bytes，只有 " +
                                 std::to_string(capacity)));
  if (offset % ss != 0 || length % ss != 0)
    return fail(CoreError::other("Direct I/O 未對齊: offset=" + std::to_string(offset) +
                                 " len=" + std::to_string(length) + " sector=" + std::to_string(ss)));
  if (length >= kSingleReadLimit) return fail(read_too_long(length));
  // Comes after the argument checks, so the refused count holds only reads that would otherwise
  // have gone to the drive.
  if (!ReadWatchScope::admit()) return fail(CoreError::win32("ReadFile", platform::win::kOperationAborted));

  const auto out = platform::read_at(handle, offset, buffer, static_cast<uint32_t>(length));
  ReadWatchScope::returned();
  if (out.code == platform::win::kSuccess)
    return std::min<uint32_t>(out.bytes, static_cast<uint32_t>(length));
  // A read that went pending and then failed is a failed wait, never a bad sector.
  if (out.waited) return fail(CoreError::win32("GetOverlappedResult", out.code));
  // The sector named is the first of the request, which need not be the one that failed; finding
  // that one takes single-sector reads.
  if (out.code == platform::win::kCrc || out.code == platform::win::kSectorNotFound)
    return fail(CoreError::bad_sector(offset / ss, out.code));
  return fail(CoreError::win32("ReadFile", out.code));
}

Result<AlignedBuffer> read_sectors(DiskSource& source, uint64_t lba, uint32_t count) {
  const uint32_t ss = effective_sector_size(source.sector_size);
  const uint64_t bytes = uint64_t{count} * ss;
  // Refuse before allocating: no single read may reach 4 GiB.
  if (bytes >= kSingleReadLimit) return fail(read_too_long(bytes));
  // Beyond this the byte offset lba * ss would wrap and address a different place on the disk, so
  // it is reported as a sector that does not exist.
  if (lba > std::numeric_limits<uint64_t>::max() / ss)
    return fail(CoreError::bad_sector(lba, platform::win::kSectorNotFound));
  auto block = AlignedBuffer::allocate(bytes);
  if (!block) return fail(std::move(block).error());
  auto got = read_at(source.handle, ss, lba * ss, bytes, block->data(), block->capacity());
  if (!got) return fail(std::move(got).error());
  // The length is what arrived, not what was asked for; callers detect a short read by it.
  block->set_len(*got);
  return std::move(*block);
}

Result<AlignedRead> read_at_aligned(DiskSource& source, uint64_t offset, uint64_t length) {
  const uint32_t ss = effective_sector_size(source.sector_size);
  // Checked first so that lead_in + length cannot overflow 64 bits.
  if (length >= kSingleReadLimit) return fail(read_too_long(length));
  const uint64_t lead_in = offset % ss;
  // For offset 1000, length 100 and 512-byte sectors, lead_in is 488 and 588 rounds up to 1024, so
  // the read starts at 512 and covers two sectors.
  const uint64_t read_length = round_up(lead_in + length, ss);
  // Rounding can itself reach the limit: a length one byte below 4 GiB passes the first check and
  // becomes exactly 4 GiB here.
  if (read_length >= kSingleReadLimit) return fail(read_too_long(read_length));
  auto block = AlignedBuffer::allocate(read_length);
  if (!block) return fail(std::move(block).error());
  auto got = read_at(source.handle, ss, offset - lead_in, read_length, block->data(), block->capacity());
  if (!got) return fail(std::move(got).error());
  block->set_len(*got);
  AlignedRead r;
  r.buffer = std::move(*block);
  r.lead_in = lead_in;
  return r;
}

// Does not fail as a whole. Sectors that could not be read stay zero in sector_data and are listed
// in bad_sectors, so that list has to be consulted to tell them from sectors that really hold
// zeros.
TolerantRead read_sectors_tolerant(DiskSource& source, uint64_t lba, uint32_t count) {
  const uint32_t ss = effective_sector_size(source.sector_size);
  TolerantRead r;
  r.sector_data.assign(static_cast<size_t>(uint64_t{count} * ss), std::byte{0});
  if (count == 0) return r;

  uint32_t from = 0;
  if (auto whole = read_sectors(source, lba, count)) {
    const size_t n = std::min<size_t>(static_cast<size_t>(whole->len()), r.sector_data.size());
    std::memcpy(r.sector_data.data(), whole->data(), n);
    if (n == r.sector_data.size()) return r;
    // A read that succeeded short left sectors untouched: they are asked for again one by one, and what
    // still does not come counts as unreadable rather than passing for zeros that were read.
    from = static_cast<uint32_t>(n / ss);
  }
  // After a failed whole read this starts at 0. After a short one it starts at the first
  // incomplete sector: 1300 bytes at 512 per sector give 2, so sector 2 is read again in full.
  for (uint32_t j = from; j < count; ++j) {
    auto one = read_sectors(source, lba + j, 1);
    if (!one || one->len() < ss) {
      // Keeps the latest error only. A sector that came back short is listed as bad without
      // setting one.
      if (!one) r.error = one.error();
      r.bad_sectors.push_back(lba + j);
      continue;
    }
    std::memcpy(r.sector_data.data() + size_t{j} * ss, one->data(), ss);
  }
  return r;
}

// ---------------------------------------------------------------------------------------------------------
// IocpReader

namespace {

// While in_flight is set the system may write into the buffer, so it must be neither read, reused
// nor freed.
struct ReadSlot {
  AlignedBuffer buffer;
  uint64_t offset = 0;       // device offset of the current or last read
  uint32_t transferred = 0;  // bytes of the last completed read
  bool in_flight = false;
};

}  // namespace

struct IocpReader::State {
  // The slots are declared before the port so that the port (which cancels and waits for every read in
  // flight) goes first and no read can land in a freed buffer.
  std::array<ReadSlot, kSlots> slots;
  platform::CompletionPort port;
  uint64_t chunk_length = 0;  // rounded up to whole sectors
  // Start of the next chunk to ask for. It moves on even when a read is refused, so the reader
  // does not ask for a lost chunk again.
  uint64_t next_offset = 0;
  uint64_t end_offset = 0;
  uint32_t sector_size = 512;
  // Reads the system refused at once with the chunk each lost, reported one per call like failed
  // completions.
  std::deque<std::pair<CoreError, std::pair<uint64_t, uint64_t>>> refused;
  std::optional<std::pair<uint64_t, uint64_t>> failed;  // the chunk the last error lost

  ~State() { port.cancel_all(); }

  void top_up();
  Result<std::optional<ReadChunk>> take_completion(const std::atomic<bool>* stop);
};

// Gives every idle slot a read while any of the range is left. When a read is refused at once, the
// same slot tries the next chunk, so one call can add several entries to refused.
void IocpReader::State::top_up() {
  for (size_t i = 0; i < slots.size(); ++i) {
    ReadSlot& slot = slots[i];
    while (!slot.in_flight && next_offset < end_offset) {
      const uint64_t offset = next_offset;
      // The last request is rounded up to whole sectors and may pass end_offset. With a range of 0
      // to 5000 and chunks of 4096, the second request is 1024 bytes although 904 remain, and the
      // delivered chunk is not cut back to the end.
      const uint64_t request = round_up(std::min(end_offset - offset, chunk_length), sector_size);
      // If the sum would wrap, the range is treated as used up; a wrapped offset would start
      // reading from the front again.
      next_offset = request > std::numeric_limits<uint64_t>::max() - offset ? end_offset : offset + request;
      slot.offset = offset;
      slot.transferred = 0;
      // The slot's index goes along as the tag by which take_completion finds the slot again.
      const uint32_t code = port.start_read(i, offset, slot.buffer.data(), static_cast<uint32_t>(request));
      const std::pair<uint64_t, uint64_t> chunk{offset, std::min(end_offset - offset, request)};
      if (code == platform::win::kSuccess) {
        slot.in_flight = true;
      } else if (code == platform::win::kCrc || code == platform::win::kSectorNotFound) {
        refused.emplace_back(CoreError::bad_sector(offset / sector_size, code), chunk);
      } else {
        refused.emplace_back(CoreError::win32("ReadFile", code), chunk);
      }
    }
  }
}

Result<std::optional<ReadChunk>> IocpReader::State::take_completion(const std::atomic<bool>* stop) {
  using Kind = platform::CompletionPort::Kind;
  platform::CompletionPort::Completion c;
  for (uint32_t waited = 0;;) {
    // With a stop flag the wait is cut into short slices so the flag is looked at between them;
    // without one a single slice covers the full time, which is why stop is not null where it is
    // read below.
    const uint32_t slice = stop != nullptr ? std::min(kStopPollMs, kWaitMs - waited) : kWaitMs;
    c = port.wait(slice);
    waited += slice;
    if (c.kind != Kind::TimedOut || waited >= kWaitMs) break;
    // Looked at only after a slice without a completion, so a chunk that is ready is still
    // delivered. Reads in flight stay queued, and a later call can collect them.
    if (stop->load())
      return fail(CoreError::win32("GetQueuedCompletionStatus", platform::win::kOperationAborted));
  }
  ReadSlot* slot = nullptr;
  // A tag counts only if it names a slot with a read outstanding; otherwise a stray completion
  // could mark an idle slot as finished.
  if (c.has_tag && c.tag < slots.size() && slots[c.tag].in_flight) slot = &slots[c.tag];

  switch (c.kind) {
    case Kind::Done: {
      if (!slot) return fail(CoreError::other("IOCP 回傳了不屬於任何槽位的 OVERLAPPED"));
      slot->in_flight = false;
      // Never trust a count beyond what the slot's buffer holds.
      slot->transferred = static_cast<uint32_t>(std::min<uint64_t>(c.bytes, slot->buffer.capacity()));
      ReadChunk chunk;
      chunk.chunk_offset = slot->offset;
      // Copied out because the slot is now idle and the next top_up lets a new read overwrite its
      // buffer.
      chunk.chunk_data.assign(slot->buffer.data(), slot->buffer.data() + slot->transferred);
      return std::optional<ReadChunk>(std::move(chunk));
    }
    case Kind::Failed:
      // Without a slot the position is unknown: sector 0 is reported and failed stays empty, so
      // failed_chunk gives nothing for this error.
      if (!slot) return fail(CoreError::bad_sector(0, c.code));
      slot->in_flight = false;
      failed = std::pair{slot->offset, std::min<uint64_t>(end_offset - slot->offset, chunk_length)};
      return fail(CoreError::bad_sector(slot->offset / sector_size, c.code));
    case Kind::TimedOut:
      // The slots keep in_flight set, since their reads have not ended and their buffers are still
      // in use.
      return fail(CoreError::other("磁碟 I/O 逾時 5 秒 — 硬碟可能正在重試壞軌"));
    case Kind::WaitFailed:
      break;
  }
  return fail(CoreError::win32("GetQueuedCompletionStatus", c.code));
}

IocpReader::IocpReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
IocpReader::IocpReader(IocpReader&&) noexcept = default;
IocpReader& IocpReader::operator=(IocpReader&&) noexcept = default;
IocpReader::~IocpReader() = default;

// Offset and length of the chunk lost by the latest next_chunk call; the next call clears it.
// Empty after errors that belong to no chunk, such as a timeout.
std::optional<std::pair<uint64_t, uint64_t>> IocpReader::failed_chunk() const {
  return state_ ? state_->failed : std::nullopt;
}

uint32_t IocpReader::sector_size() const { return state_ ? state_->sector_size : 0; }

size_t IocpReader::reads_in_flight() const {
  if (!state_) return 0;
  return static_cast<size_t>(std::count_if(state_->slots.begin(), state_->slots.end(),
                                           [](const ReadSlot& s) { return s.in_flight; }));
}

// An empty optional means the end of the range, while an error does not: the caller may call again
// and go on with the remaining chunks. Since chunks arrive in any order, chunk_offset tells where
// the data belongs.
Result<std::optional<ReadChunk>> IocpReader::next_chunk(const std::atomic<bool>* stop) {
  if (!state_) return std::optional<ReadChunk>();
  State& s = *state_;
  s.failed.reset();
  s.top_up();
  // Refusals go out before any waiting, one per call, so each lost chunk can be read from
  // failed_chunk before the next replaces it.
  if (!s.refused.empty()) {
    CoreError e = std::move(s.refused.front().first);
    s.failed = s.refused.front().second;
    s.refused.pop_front();
    return fail(std::move(e));
  }
  // top_up has just run, so no read in flight and no refusal left means that the range is used up.
  if (reads_in_flight() == 0) return std::optional<ReadChunk>();
  return s.take_completion(stop);
}

// The range runs from start up to, but not including, end. Only lengths are rounded, so placing
// start on a sector boundary is up to the caller.
Result<IocpReader> create_iocp_reader(platform::Device& device, uint64_t start, uint64_t end,
                                      uint64_t chunk_length, uint32_t sector_size) {
  const uint32_t ss = effective_sector_size(sector_size);
  if (chunk_length == 0) return fail(CoreError::other("讀取區塊長度不可為 0"));
  // Every request is at most the chunk length rounded up to whole sectors, so a buffer of that size rounded
  // up to a page always holds it, whatever the sector size.
  const uint64_t rounded_chunk = round_up(chunk_length, ss);
  // Keeps every request within the 32-bit count that top_up casts it to.
  if (rounded_chunk >= kSingleReadLimit)
    return fail(
        CoreError::other("讀取區塊長度過大: " + std::to_string(rounded_chunk) + " bytes，必須小於 4 GiB"));

  auto port = platform::create_completion_port(device);
  if (!port) return fail(CoreError::win32("CreateIoCompletionPort", port.error()));

  auto state = std::make_unique<IocpReader::State>();
  // Each slot owns a buffer for its whole life, so no memory for reading is allocated between
  // chunks. If one allocation fails, those already made are freed with state.
  for (auto& slot : state->slots) {
    auto buf = AlignedBuffer::allocate(rounded_chunk);
    if (!buf) return fail(std::move(buf).error());
    slot.buffer = std::move(*buf);
  }
  state->port = std::move(*port);
  state->chunk_length = rounded_chunk;
  state->next_offset = start;
  state->end_offset = end;
  state->sector_size = ss;
  return IocpReader(std::move(state));
}

}  // namespace velmora
