// The fixed table of file signatures that the carver searches for and the preview checks against.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "records/records.h"

namespace velmora {

// How a carved file's length is found; the number is stored in each row.
enum class SizeRule : uint8_t {
  FooterOrCap = 0,  // the footer when the row has one, else the cap
  RiffSize = 1,     // little-endian u32 at offset 4, plus 8
  SqlitePages = 3,  // page size x page count from the database header
  BmpSize = 4,      // little-endian u32 at offset 2
  Mp3Frames = 5,    // the ID3v2 tag, a walk over MPEG audio frames, then an optional ID3v1 block
  // Walks over the file's own structure, read across buffers (scan/walks.h; each format's in scan/formats).
  GifBlocks = 20,    // header, colour tables and blocks to the trailer
  TiffIfds = 21,     // the directories, to the furthest strip, tile, value or directory end
  OggPages = 22,     // the pages of the streams begun at the start, to the last one's end
  FlacFrames = 23,   // the metadata blocks, then the frames
  RarBlocks = 24,    // the block chain to the end-of-archive block
  GzipStream = 25,   // the deflate stream inflated to its end, then the trailer
  PsdSections = 26,  // the header, the three sections by their lengths, then the image data
  JpegMarkers = 27,  // the marker segments, then the entropy-coded data to the end-of-image marker
  BoxWalk = 28,      // the leading ISO base-media boxes, to where no box header follows
  FlvTags = 29,      // the header, then the tags, each closed by its own size
  RtfGroups = 30,    // the group the file opens, to the brace that closes it
  OleFat = 31,       // the FAT sectors, wherever they lie, to the last sector in use
  XmlRoot = 32,      // the prolog, then the root element to its end tag
  PngChunks = 33,    // the signature, then the chunks by their lengths, to the end of the IEND chunk
  // Rules read from the structures near the file's start (each format's in scan/formats).
  SevenZipHeader = 40,   // 32 + next-header offset + next-header size from the start header
  PeSections = 41,       // the furthest section, symbol table or certificate table
  IsoVolume = 42,        // volume space size x logical block size from the primary volume descriptor
  MatroskaSegment = 43,  // the EBML header plus the Segment element
  AsfFileSize = 44,      // the file-properties object's file size
  PstHeader = 46,        // the header's end-of-file field
  IcoDirectory = 47,     // the furthest image of the directory
};

struct SignatureEntry {
  SizeRule size_rule = SizeRule::FooterOrCap;
  std::string_view ext;        // lower case, no dot
  std::string_view name;       // display name
  std::string_view header;     // raw header bytes
  uint64_t header_offset = 0;  // the header lies this many bytes after the file's first byte
  std::string_view footer;     // raw footer bytes; empty when the row has none
  uint64_t footer_extent = 0;  // bytes the file continues from the footer's first byte, footer included
  uint64_t max_size = 0;
  FileCategory category = FileCategory::Other;
  // The footer ends a line: a "\r\n", "\n" or "\r" directly after it belongs to the file (a PDF's "%%EOF").
  bool footer_line_end = false;
  // How far from the file's first byte the footer is sought past the end of the file's own read buffer; 0 for
  // the maximum size. A file whose footer is not found within it keeps the cap of its own buffer.
  uint64_t footer_reach = 0;

  bool has_footer() const { return !footer.empty(); }
  uint64_t footer_search_reach() const {
    return footer_reach == 0 ? max_size : std::min(footer_reach, max_size);
  }
  std::span<const std::byte> header_bytes() const {
    return {reinterpret_cast<const std::byte*>(header.data()), header.size()};
  }
  std::span<const std::byte> footer_bytes() const {
    return {reinterpret_cast<const std::byte*>(footer.data()), footer.size()};
  }
};

constexpr size_t kSignatureCount = 36;
using SignatureTable = std::array<SignatureEntry, kSignatureCount>;

// The table, in its fixed order, assembled from the formats' rows by their registry
// (scan/formats/registry.h): a row's index is its identity. The carver tries rows at one position in the
// registry's try order.
extern const SignatureTable SIGNATURE_TABLE;

// The ISO 9660 row. Its header "CD001" is the primary volume descriptor's identifier, which stands
// 32,769 bytes into an image (after the 32 KiB system area and the descriptor's type byte), so the row's
// header offset is that distance.
constexpr size_t kIsoRow = 31;
constexpr uint64_t kIsoHeaderOffset = 32769;

// Headers further than this from a file's first byte are anchored on their own bytes by the carver
// rather than carried across read buffers by their offset.
constexpr uint64_t kNearHeaderLimit = 64;
inline bool is_far_header(const SignatureEntry& e) { return e.header_offset > kNearHeaderLimit; }

// The first row, in table order, whose header stands at its header offset inside `bytes`.
std::optional<size_t> first_signature_row_at_start(std::span<const std::byte> bytes);

// Whether some row carries exactly this extension.
bool is_signature_extension(std::string_view ext);

}  // namespace velmora
