// Size walks: a carved file's length found by following its own structure from its first byte (blocks,
// pages, directories, sections, a compressed stream), across as many read buffers as the file spans.
//
// A walk holds only offsets, counters and a few carried bytes, never a buffer. It is run over whatever bytes
// are in hand and stops where it needs bytes it does not have, at a structure boundary, saying which device
// offset it needs next; the carver feeds it the buffer that holds them, in whatever order buffers come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "scan/signatures.h"

namespace velmora {

// Bytes by device offset: a few bytes carried from before, then one contiguous range.
struct WalkView {
  uint64_t carry_at = 0;
  const std::byte* carry = nullptr;
  size_t carry_len = 0;
  uint64_t at = 0;
  const std::byte* d = nullptr;
  size_t len = 0;

  uint64_t end() const { return at + len; }
  // Copies [pos, pos + n) to out; false when some byte of it is not in view.
  bool get(uint64_t pos, size_t n, std::byte* out) const;
  // The bytes in view from `pos` on, in the range or in the carried bytes before it, and how many there are
  // (nullptr and 0 when `pos` is in neither).
  const std::byte* from(uint64_t pos, size_t& n) const {
    if (pos >= at && pos - at < len) {
      n = size_t(len - (pos - at));
      return d + (pos - at);
    }
    if (pos >= carry_at && pos - carry_at < carry_len) {
      n = size_t(carry_len - (pos - carry_at));
      return carry + (pos - carry_at);
    }
    n = 0;
    return nullptr;
  }
  // [pos, pos + n) when it lies wholly in the range, else nullptr.
  const std::byte* ptr(uint64_t pos, size_t n) const {
    return pos >= at && pos - at <= len && n <= len - (pos - at) ? d + (pos - at) : nullptr;
  }
};

struct WalkResult {
  enum Kind : uint8_t {
    Done,  // the file ends at `at`
    Need,  // the walk needs the bytes [at, at + n) next
    Fail,  // the structure says nothing more: the present behaviour decides
    Drop   // the bytes the format fixes at the start are not there: the hit is no file
  } kind = Fail;
  uint64_t at = 0;
  uint32_t n = 0;
};

struct GzipStream;  // the inflate state of a gzip walk

// The bytes a row's start check asked for, gathered across buffers before the hit is sized (scan/carver.h).
struct StartGather {
  uint16_t row = 0;
  bool size_after = false;      // the row's size is read from the file's first bytes once the check says yes
  std::vector<std::byte> head;  // from the file's first byte
  uint64_t far_at = 0;          // offset from the file's first byte of `far`
  std::vector<std::byte> far;
};

// One walk's state. Copyable except for the inflate state, which is shared by copies (only one copy runs).
struct Walk {
  SizeRule rule = SizeRule::FooterOrCap;
  uint8_t phase = 0;
  bool checked = false;     // the fixed bytes at the start were judged
  bool big_endian = false;  // TIFF byte order; PSB for PSD; RAR 5
  bool has_data = false;    // TIFF: a directory gave strip or tile offsets
  // The walk has seen the structure that confirms the file (for formats whose walk judges it; true for the
  // others): a walk that ends, gives up or loses its bytes before that lists no file.
  bool confirmed = true;
  uint64_t start = 0;  // device offset of the file's first byte
  uint64_t limit = 0;  // start + the row's maximum size
  uint64_t pos = 0;    // device offset of the next structure
  uint64_t end = 0;    // furthest end seen so far (TIFF), or a running sum
  // An end the file has if the bytes after it show nothing more (no further gzip member, no chained Ogg
  // stream): taken when those bytes never come.
  uint64_t tentative = 0;
  uint64_t a = 0, b = 0, c = 0;  // per format counters
  uint32_t d = 0;
  uint32_t steps = 0;      // structures read, against loops and endless chains
  uint32_t read_back = 0;  // bytes read back through the read-back callback
  // TIFF: directories and arrays still to read.
  struct Task {
    uint64_t at = 0;      // offset from the file start of the directory, or of the offsets array
    uint64_t counts = 0;  // the byte-counts array (an array pair), 0 for a directory
    uint32_t count = 0;   // array entries
    uint8_t type = 0;     // 0 directory, else the pair's types: offsets type << 4 | counts type
  };
  std::array<Task, 16> tasks{};
  uint8_t task_count = 0;
  std::array<uint32_t, 8> serials{};  // Ogg: streams begun and not ended
  uint8_t serial_count = 0;
  std::shared_ptr<GzipStream> gz;
  std::shared_ptr<StartGather> check;  // a start check still waiting for bytes
  // FLAC: what STREAMINFO says and where the frame walk stands.
  struct Flac {
    uint64_t total = 0;        // samples in the stream
    uint64_t samples = 0;      // samples of the frames walked
    uint64_t frames = 0;       // frames walked
    uint64_t frame_start = 0;  // device offset of the frame being walked
    uint32_t max_frame = 0;    // bytes, 0 when not known
    uint32_t max_block = 0;    // samples
    uint32_t block = 0;        // samples of the frame being walked
    uint16_t crc = 0;          // CRC-16 of the frame's bytes up to `pos`
    uint8_t bps = 0;           // bits per sample
    uint8_t channels = 0;
    int8_t variable = -1;  // the blocking strategy of the first frame: frame or sample numbers
  } flac;
  // OLE compound file: what the header says and which FAT sector is being read.
  struct Ole {
    uint32_t fat_sectors = 0;  // FAT sectors the header counts
    uint32_t difat_first = 0;  // the first DIFAT sector
    uint32_t difat_count = 0;  // DIFAT sectors the header counts
    uint32_t index = 0;        // the FAT sector (by its place in the FAT) being looked for or read
    uint32_t difat = 0;        // the DIFAT sector the chain walk stands at
    uint32_t hops = 0;         // its place in the DIFAT chain
    uint64_t lowest = 0;       // device offset the file must reach: past every FAT and DIFAT sector read
    uint64_t sector_end = 0;   // device offset where the FAT sector being read ends
    int64_t used = -1;         // the last entry in use of the FAT sector being read, -1 while none is
    uint8_t shift = 0;         // sector size as a power of two
  } ole;
  // Bytes carried from the buffer before: the start of a structure that the buffer's end cut.
  static constexpr size_t kCarry = 320;
  std::array<std::byte, kCarry> carry{};
  uint16_t carry_len = 0;
  uint64_t carry_at = 0;
};

// Whether the rule is one of the walks (numbered 20 to 39).
inline bool is_walk_rule(SizeRule r) { return uint8_t(r) >= 20 && uint8_t(r) <= 39; }

// The fixed structure of a hit's first bytes (`file`, at least kWalkCheckBytes of them): false when the
// format forbids what is there, so that the hit can be no file. Each walk checks it first (Drop).
constexpr size_t kWalkCheckBytes = 26;
bool walk_hit_possible(SizeRule rule, std::span<const std::byte> file);

// A walk of a hit at `start` whose file may not end past `limit`.
Walk walk_begin(SizeRule rule, uint64_t start, uint64_t limit);

// Runs the walk over the bytes in view from where it stands. On Need, `w` stands at a structure boundary
// (or, for gzip, at the next byte of its stream) and is run again once the bytes are in view.
WalkResult walk_run(Walk& w, const WalkView& v);

// Gzip walks keep the inflate state (about 45 KB); at most this many wait at once.
constexpr size_t kMaxGzipWalks = 64;
// Walks that look at every byte of a file (RTF, XML, a JPEG's scan data) cost time in proportion to the bytes
// they pass; at most this many wait at once, so that a stretch dense with headers of files that never close
// costs a bounded multiple of the scan, not one per header.
constexpr size_t kMaxByteWalks = 64;
bool walk_reads_every_byte(SizeRule rule);
// Whether the gzip walk can be made in this build (zlib is linked).
bool gzip_walk_available();

}  // namespace velmora
