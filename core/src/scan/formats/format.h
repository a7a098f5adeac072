// What the carver knows of one format, as the pieces its registry row names (scan/formats/registry.h).
//
// A format lives in one header and one source in this folder: its header holds its signature rows and the
// row that names its pieces (`constexpr FormatRow`), its source holds the pieces (structure check, size
// rule, walk, end finder). The registry lists the rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "scan/signatures.h"
#include "scan/walks.h"

namespace velmora {

// What a start check makes of the bytes in hand: they break the format's structure (No), they hold the
// structure it confirms a file by (Yes), or it needs the bytes [at, at + n) from the file's first byte to
// tell (More).
struct StartVerdict {
  enum Kind : uint8_t { No, Yes, More } kind = Yes;
  uint64_t at = 0;
  uint32_t n = 0;
};
// The bytes of a file that a start check sees: from its first byte, and one piece further in that it asked
// for (a structure a header field points at).
struct StartBytes {
  std::span<const std::byte> head;
  uint64_t far_at = 0;
  std::span<const std::byte> far = {};
};
// Whether the bytes from a file's first byte begin a file of the row. `max_size` is the row's maximum size.
using StartCheck = StartVerdict (*)(const StartBytes& file, uint64_t max_size);
// A size read from the structures near a file's start; 0 when they cannot decide it.
using StartSize = uint64_t (*)(std::span<const std::byte> file, uint64_t max_size);
// The fixed bytes at the start of a walked file (kWalkCheckBytes of them, or fewer): false when the format
// forbids what is there.
using WalkCheck = bool (*)(std::span<const std::byte> file);
// One run of a size walk over the bytes in view (scan/walks.h).
using WalkStep = WalkResult (*)(Walk& w, const WalkView& v);

// One signature row and the pieces of its format. Rows of one size rule name the same size rule and walk.
struct FormatRow {
  std::string_view key;  // unique among the rows; the try order names rows by it
  SignatureEntry signature;
  StartCheck start_check = nullptr;
  StartSize start_size = nullptr;  // rules read from the file's first bytes
  WalkCheck walk_check = nullptr;
  WalkStep walk = nullptr;  // rules that walk the file's structure across buffers
  // The walk looks at every byte of the file, so that its cost grows with the bytes it passes.
  bool walk_reads_every_byte = false;
  // The key of a row this one is tried before at one position, where its header begins with that row's
  // header and the longer one must win; empty where table order serves.
  std::string_view tried_before = {};
  // The walk judges the structure that confirms a file (Walk::confirmed), past what the start check sees.
  bool walk_confirms = false;
};

// The rows' own spelling: bytes as \x escapes (so that no escape swallows a following hex letter), sizes in
// MiB and GiB.
//
// The last number of a row with a footer is its footer reach: how far from the file's start the footer is
// sought once it was not in the file's own read buffer. Past it the file keeps the cap of its own buffer, so
// a header whose footer never comes (a fragment, or a header in unrelated bytes) does not become a file of
// the row's maximum size. Each reach lies well above the files the kind is made as in ordinary use, so that a
// real file's footer is still found; each format's header says why its reach is what it is.
namespace signature_rows {
using namespace std::string_view_literals;
using C = FileCategory;
using R = SizeRule;
constexpr uint64_t MiB = 1048576ull;
constexpr uint64_t GiB = 1024ull * MiB;
}  // namespace signature_rows

}  // namespace velmora
