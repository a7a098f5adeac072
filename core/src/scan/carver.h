// Signature carving: finds file starts in raw disk bytes by their leading bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "records/records.h"
#include "scan/signatures.h"
#include "scan/walks.h"

namespace velmora {

enum class SizeSource : uint8_t { Header, Footer, Capped };
// "header", "footer" or "capped".
std::string_view size_source_text(SizeSource s);

// One found file start. The texts refer to the constant signature table; a hit owns nothing.
struct CarvedHit {
  std::string_view ext;
  std::string_view name;
  SizeSource size_source = SizeSource::Capped;
  uint64_t start = 0;  // device byte offset of the file's first byte
  uint64_t size = 0;
  uint8_t confidence = 0;
  FileCategory category = FileCategory::Other;
  bool aligned = false;  // start is a multiple of the matcher's alignment unit
  uint16_t row = 0;      // the signature row that matched

  bool operator==(const CarvedHit&) const = default;
};

// The per-pass lookup built from the table. Owned by one scan thread.
struct SignatureMatcher {
  static constexpr size_t kMaxRowsPerByte = 8;
  static constexpr size_t kMaxSeamBytes = 32;

  // Rows whose header begins with each byte value, in the order they are tried.
  struct ByteRows {
    std::array<uint16_t, kMaxRowsPerByte> rows{};
    uint8_t count = 0;
  };
  std::array<ByteRows, 256> rows_by_byte{};
  // The distinct first header bytes, in the order they first occur in the table.
  std::vector<uint8_t> first_bytes;
  // Position of each byte value in `first_bytes` (ties between hits of one start go to the lower).
  std::array<uint8_t, 256> byte_rank{};
  std::vector<FileCategory> categories;  // empty means all
  uint64_t header_extent = 16;
  // The distinct header offsets of the selected rows whose header lies near the file start, ascending: the
  // positions after a file start where a header can claim it.
  std::array<uint8_t, 8> near_offsets{};
  uint8_t near_offset_count = 0;
  uint32_t alignment = 512;
  // Hits whose start would lie before this device offset are dropped (a far header near the start).
  uint64_t range_start = 0;
  // The device offset where the scanned range ends: no byte past it is ever carved or read back, so a walk
  // that needs bytes from there on ends where it stands.
  uint64_t range_end = UINT64_MAX;

  // The hot filter: each row is anchored on the first byte pair of its header that is not two zero bytes
  // (so runs of zeros never trigger), and `pair_group` maps every pair to the rows anchored on it.
  struct Anchor {
    uint16_t row = 0;
    uint8_t at = 0;      // index of the anchor pair inside the header
    uint8_t footer = 0;  // 1 + footer id for an anchor of a footer's first two bytes; 0 for a header's
  };
  struct AnchorGroup {
    std::array<Anchor, kMaxRowsPerByte> anchors{};
    uint8_t count = 0;
  };
  std::vector<uint8_t> pair_group;  // 65,536 entries by pair: 1 + index into groups, 0 for none
  std::vector<AnchorGroup> groups;
  std::array<int8_t, kSignatureCount> footer_id{};  // -1 for rows without a footer
  uint8_t footer_count = 0;

  // The heads and tails of buffers whose neighbour has not been carved yet, keyed by the seam's device
  // offset. Buffers may come in any order; a seam is carved once both sides are known.
  struct Seam {
    std::array<std::byte, kMaxSeamBytes> before{};  // the last bytes of the buffer that ends here
    std::array<std::byte, kMaxSeamBytes> after{};   // the first bytes of the buffer that starts here
    uint64_t before_start = 0;                      // device offset of the buffer that ends here
    uint8_t before_len = 0;
    uint8_t after_len = 0;
    bool has_before = false;
    bool has_after = false;
  };
  std::map<uint64_t, Seam> seams;
  // Device offsets of buffers that could not be read: they never come, so nothing waits for them. A seam
  // before one is kept with no bytes after it until the buffer before it comes.
  std::set<uint64_t> lost;
  // Pending seams kept at most; beyond it the ones farthest from the newest buffer go first (their
  // neighbour was lost to a read error).
  static constexpr size_t kMaxPendingSeams = 4096;

  // A hit of a row with a footer whose footer search was cut by the end of what has been seen so far: it
  // waits, keyed by the device offset where the next buffer must begin, and is finished from the buffers
  // that follow. Only offsets and a few bytes are kept, never buffers.
  struct PendingHit {
    CarvedHit hit;
    uint64_t limit = 0;  // start + the row's maximum size
    enum State : uint8_t {
      SeekFooter,      // no footer yet
      LineEnd,         // footer found, ending where the next buffer begins: a line end may follow
      LineEndAfterCr,  // footer and "\r" found: a "\n" may follow
      Mp3Walk          // an MPEG audio frame walk that reached the end of what has been seen
    } state = SeekFooter;
    uint64_t next = 0;    // Mp3Walk: device offset of the next frame header
    uint32_t frames = 0;  // Mp3Walk: frames walked so far
    uint8_t tail_len = 0;
    std::array<std::byte, 4> tail{};  // the last bytes before the waiting offset, for a footer cut by it
  };
  std::multimap<uint64_t, PendingHit> pending;
  static constexpr size_t kMaxPendingHits = 4096;

  // What a later pending hit needs of a buffer that arrived before the buffer in front of it: where each
  // footer last occurs in it, and its first and last bytes. Kept only while a hit may still need it.
  static constexpr size_t kMaxFooters = 8;
  struct BufferFooters {
    uint64_t end = 0;                          // device offset after the buffer's last byte
    uint32_t depth = 0;                        // buffers in the run of such records that ends here
    std::array<uint32_t, kMaxFooters> last{};  // position in the buffer, or kNoFooter
    std::array<std::array<std::byte, 2>, kMaxFooters> after{};  // the bytes after that footer
    std::array<uint8_t, kMaxFooters> after_len{};
    std::array<std::byte, 4> head{};
    std::array<std::byte, 4> tail{};
    uint8_t head_len = 0;
    uint8_t tail_len = 0;
    // The first ZIP end records of the buffer that name an archive begun before it, by position: a waiting
    // archive ends at the one that names it, as it does with the buffer's bytes in hand.
    struct ZipEnd {
      uint64_t start = 0;   // device offset of the archive the record names
      uint32_t at = 0;      // position of the record in the buffer
      uint32_t extent = 0;  // the record and its comment
    };
    static constexpr size_t kMaxZipEnds = 4;
    std::array<ZipEnd, kMaxZipEnds> zip_ends{};
    uint8_t zip_end_count = 0;
    // The first PDF "%%EOF" of the buffer that a file begun in it owns, and the footer before it with the
    // bytes after that one: a PDF begun before the buffer ends no later than there.
    uint32_t pdf_owned = 0xFFFFFFFFu;
    uint32_t pdf_before = 0xFFFFFFFFu;
    std::array<std::byte, 2> pdf_after{};
    uint8_t pdf_after_len = 0;
    // The MPEG audio frame chains that begin in the buffer's first kMp3Lead bytes, walked through the
    // buffer: a walk arriving from the buffer before joins one of them. Empty when no frame header is there.
    struct Mp3Chain {
      uint64_t end = 0;  // device offset where the chain stops (ID3v1 block included), or its next header
      uint32_t frames = 0;
      bool open = false;  // the chain reached the buffer's end: `end` is its next frame header
    };
    // Per lead position: 1 + chain index, 0 for no frame header, 0xFF for an ID3v1 block, kMp3ChainNotKept.
    std::vector<uint8_t> mp3_chain_of;
    std::vector<Mp3Chain> mp3_chains;
  };
  static constexpr uint32_t kNoFooter = 0xFFFFFFFFu;
  // A frame that began before a buffer ends at most this far into it (the longest MPEG audio frame).
  static constexpr size_t kMp3Lead = 2884;
  static constexpr size_t kMaxMp3Chains = 32;
  static constexpr uint8_t kMp3ChainNotKept = 0xFE;  // a frame header whose chain was one too many to keep
  std::map<uint64_t, BufferFooters> buffer_footers;  // by the buffer's device offset
  static constexpr size_t kMaxBufferFooters = 1024;
  static constexpr uint32_t kMaxBufferFootersRun = 64;
  std::array<std::string_view, kMaxFooters> footer_bytes{};  // the footer of each footer id
  std::array<bool, kMaxFooters> footer_used{};               // a selected row has that footer
  // Footers of two bytes or more are anchored on their first two bytes too, so that the one forward scan of
  // a buffer also finds where each of them last occurs.
  std::array<bool, kMaxFooters> footer_anchored{};
  bool mp3_selected = false;  // the frame-walking row is selected: early buffers keep their frame chains
  bool zip_selected = false;  // a row that ends at a ZIP end record is selected

  // Size walks (scan/walks.h) waiting for bytes past what has been carved, keyed by the device offset of the
  // first byte they wait for; the buffer holding it takes them on.
  struct WalkHit {
    CarvedHit hit;  // as the present rules size it, should the walk not finish
    std::shared_ptr<Walk> walk;
  };
  std::multimap<uint64_t, WalkHit> walks;
  static constexpr size_t kMaxWalks = 4096;
  size_t gzip_walks = 0;  // of `walks`, those holding an inflate state
  size_t byte_walks = 0;  // of `walks`, those that read every byte of their file
  // The device ranges carved so far and those that could not be read, merged (start to end): a walk that
  // needs bytes of a buffer carved before reads them back, and one that needs unreadable bytes gives up.
  std::map<uint64_t, uint64_t> carved;
  std::map<uint64_t, uint64_t> unreadable;
  // Reads device bytes back for a walk whose bytes lay in a buffer carved before (buffers come in any
  // order): fills `out` from `offset`, returning the bytes read, 0 on failure. Optional; without it such a
  // walk keeps the size the present rules give.
  std::function<size_t(uint64_t offset, std::span<std::byte> out)> read_back;
  static constexpr size_t kReadBackWindow = 65536;        // the first read back of a walk
  static constexpr size_t kMaxReadBackWindow = 1u << 20;  // the largest one
  static constexpr uint32_t kMaxReadBack = 16u << 20;     // bytes per walk
  // The buffer being carved with the fix-ups of its master-file-table records undone (ntfs/raw_record.h),
  // when it holds any; its memory serves every buffer of the pass.
  std::vector<std::byte> fixed_records;
  // The local headers that the central directories of the archives ending in the buffers carved so far name
  // as their members, by device offset, with the device offset of the first end record that names each: a
  // ZIP hit there whose own bytes reach that record is the archive's content, not a file of its own, and is
  // not given back. The lowest go first beyond the limit.
  std::map<uint64_t, uint64_t> zip_members;
  static constexpr size_t kMaxZipMembers = 1u << 18;
  // Device offsets of ZIP end records that a seam cuts, so that no one buffer holds one whole: each is read
  // back once every byte of it has been carved, and the members its central directory names are kept as
  // those of a record in one buffer are.
  std::set<uint64_t> zip_ends_cut;
  static constexpr size_t kMaxZipEndsCut = 4096;
  // Archives whose size the header at their start gives (a 7-Zip start header), as the union of their
  // extents (start to end): a hit inside one is its content, not a file of its own. A hit is handed back only
  // once every buffer before it has been carved or lost, so that the container it lies in is known in any
  // order of buffers; until then it is held.
  std::map<uint64_t, uint64_t> containers;
  static constexpr size_t kMaxContainers = 4096;
  // Such archives not yet confirmed, by start: an archive's span holds its contents only once the next
  // header its start header names is found there with the CRC it gives (an archive whose later clusters other
  // files took claims bytes that are no longer its own). Hits inside one are held until it is decided.
  struct Unconfirmed {
    uint64_t end = 0;        // device offset past the span the start header claims
    uint64_t next_at = 0;    // device offset of the next header
    uint64_t next_size = 0;  // its bytes
    uint32_t crc = 0;        // their CRC
  };
  std::map<uint64_t, Unconfirmed> unconfirmed;
  // Bytes of next headers the pass may still check (their CRC over bytes in hand or read back): a read-back
  // window's worth to begin with, and each buffer carved adds its length, so that confirming costs at most
  // about what reading the disk costs, however many start headers name next headers. The next headers of
  // real archives lie apart, each inside its own archive, and are carved before they are checked: they never
  // take more than was carved. One whose check would overdraw it is not confirmed, and its archive hides
  // nothing.
  uint64_t confirm_budget = kMaxReadBackWindow;
  // The ISO base-media files listed whose size their box walk gave, start to end, taken in order of their
  // starts: a box hit at a top-level box their walk reaches (an MP4's own movie box) is that file's box, not
  // a file of its own; any other hit inside one (a picture or a film embedded in its media data) is kept. Box
  // hits are held while a box walk begun before them still waits for bytes.
  std::map<uint64_t, uint64_t> box_files;
  static constexpr uint64_t kMaxNextHeader = 16u << 20;  // bytes of a next header read to confirm it
  std::multimap<uint64_t, CarvedHit> held;
  static constexpr size_t kMaxHeldHits = 1u << 16;
};

// Builds the lookup for the selected categories (empty: every row). `range_start` and `range_end` are the
// device offsets where the scanned range begins and ends.
SignatureMatcher build_signature_matcher(uint32_t sector_size, std::span<const FileCategory> categories,
                                         uint64_t range_start = 0, uint64_t range_end = UINT64_MAX);

// Searches one byte range whose first byte lies at `base` on the device. Reads the lookup only. The result
// is ordered by start, without two hits of one start.
std::vector<CarvedHit> carve_buffer(const SignatureMatcher& m, uint64_t base,
                                    std::span<const std::byte> bytes);

// Carves one read buffer at device offset `offset`, plus the seams with its neighbours when they have been
// carved before (in whatever order the buffers arrive). Each file start is reported once over the pass. A
// file of a row with a footer whose footer lies beyond the buffer is reported later, once the buffers after
// it have been carved (or by carve_finish), with its size found in them.
std::vector<CarvedHit> carve_pass(SignatureMatcher& m, uint64_t offset, std::span<const std::byte> bytes);

// The bytes [offset, offset + length) will never be carved (a read buffer that could not be read): the hits
// left to the seam at `offset` are decided with the bytes before it, and the hits waiting for that buffer are
// finished with what was seen before it. Returned ordered by start.
std::vector<CarvedHit> carve_gap(SignatureMatcher& m, uint64_t offset, uint64_t length);

// Ends the pass: the hits left to seams whose next buffer never came are decided with the bytes before them,
// and every hit still waiting for the buffers after it is finished with what was seen (capped at the bytes
// read contiguously from its start, or at its footer). Returned ordered by start; the matcher is left without
// pending state.
std::vector<CarvedHit> carve_finish(SignatureMatcher& m);

// An archive whose size the header at its start gave, whatever buffers come (a 7-Zip start header): the
// container of the hits inside it, which are its content and not files of their own, once its next header
// confirms it.
bool sized_container(const CarvedHit& h);

// The confidence of a hit: header length, alignment and how the size was found.
uint8_t carve_confidence(size_t header_len, bool aligned, SizeSource source);

}  // namespace velmora
