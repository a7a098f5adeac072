/*
 * Checks an ID3v2 header byte by byte, sizes the tag, and measures MPEG audio by stepping from
 * frame to frame. The walk takes each frame's length from its four-byte header, so one invalid
 * header ends it. No state is kept between calls: a walk that runs out of visible bytes hands back
 * its position and frame count, from which a later call can go on.
 */
#include "scan/formats/mp3.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

// An ID3v2 tag header: versions 2 to 4, no flag the version leaves undefined, syncsafe size bytes.
StartVerdict mp3_start_check(const StartBytes& b, uint64_t) {
  const Bytes f = b.head;
  if (!has(f, 3, 1)) return more(3, 1);
  const uint32_t version = u8(f, 3);
  if (version < 2 || version > 4) return no();
  if (!has(f, 4, 1)) return more(4, 1);
  if (u8(f, 4) == 0xFF) return no();
  if (!has(f, 5, 1)) return more(5, 1);
  static constexpr uint32_t kUndefined[] = {0x3F, 0x1F, 0x0F};  // v2.2, v2.3, v2.4
  if ((u8(f, 5) & kUndefined[version - 2]) != 0) return no();
  for (size_t i = 6; i < 10; ++i) {
    if (!has(f, i, 1)) return more(i, 1);
    if (u8(f, i) & 0x80) return no();
  }
  return yes();
}

Mp3Step mp3_walk(const WalkView& v, const Mp3WalkFrom& from) {
  uint64_t pos = from.pos;
  uint32_t frames = from.frames;
  const uint64_t limit = from.limit;
  uint8_t* const mark = from.mark;
  const uint64_t mark_at = from.mark_at;
  const size_t mark_len = from.mark_len;
  const uint8_t mark_val = from.mark_val;
  for (;;) {
    if (frames >= kMaxMp3Frames || pos + 4 > limit) return {true, pos, frames};
    std::array<std::byte, 4> h{};
    if (!v.get(pos, 4, h.data())) return {false, pos, frames};
    const uint32_t fl = mp3_frame_length(h.data());
    if (fl == 0) {
      if (h[0] == std::byte('T') && h[1] == std::byte('A') && h[2] == std::byte('G') && pos + 128 <= limit)
        pos += 128;
      return {true, pos, frames};
    }
    // A frame cut by the limit is not counted, and the position stays at its start.
    if (pos + fl > limit) return {true, pos, frames};
    // Comparing before subtracting keeps the unsigned offset from wrapping; a nonzero mark is left
    // as it is.
    if (mark && pos >= mark_at && pos - mark_at < mark_len && mark[pos - mark_at] == 0)
      mark[pos - mark_at] = mark_val;
    pos += fl;
    ++frames;
  }
}

uint32_t mp3_frame_length(const std::byte* h) {
  // Kilobits per second by bitrate index for MPEG-1 layers I, II, III and MPEG-2/2.5 layers I and II/III.
  static constexpr uint16_t kBitrate[5][15] = {
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
  };
  static constexpr uint32_t kRate[3] = {44100, 48000, 32000};
  const auto b0 = uint8_t(h[0]), b1 = uint8_t(h[1]), b2 = uint8_t(h[2]);
  if (b0 != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
  const unsigned version = (b1 >> 3) & 3;  // 0: MPEG-2.5, 1: reserved, 2: MPEG-2, 3: MPEG-1
  const unsigned layer = (b1 >> 1) & 3;    // 0: reserved, 1: III, 2: II, 3: I
  const unsigned bitrate = b2 >> 4;
  const unsigned rate = (b2 >> 2) & 3;
  // These checks also keep the table lookups in bounds: bitrate index 15 and rate index 3 lie just
  // past their arrays.
  if (version == 1 || layer == 0 || bitrate == 0 || bitrate == 15 || rate == 3) return 0;
  const bool v1 = version == 3;
  // MPEG-1 layer III has layer bits 1 and so uses row 2; MPEG-2 and 2.5 share rows 3 and 4.
  const unsigned table = v1 ? 3 - layer : (layer == 3 ? 3 : 4);
  const uint32_t bps = uint32_t(kBitrate[table][bitrate]) * 1000;
  const uint32_t hz = kRate[rate] >> (v1 ? 0 : version == 2 ? 1 : 2);
  const uint32_t pad = (b2 >> 1) & 1;
  if (layer == 3) return (12 * bps / hz + pad) * 4;
  if (layer == 1 && !v1) return 72 * bps / hz + pad;
  // At 128 kbit/s and 44.1 kHz, 144 * 128000 / 44100 truncates to 417, or 418 with padding.
  return 144 * bps / hz + pad;
}

uint64_t id3v2_size(std::span<const std::byte> file) {
  if (file.size() < 10 || std::memcmp(file.data(), "ID3", 3) != 0) return 0;
  const auto version = uint8_t(file[3]);
  if (version < 2 || version > 4 || uint8_t(file[4]) == 0xFF) return 0;
  uint64_t body = 0;
  for (size_t i = 6; i < 10; ++i) {
    const auto b = uint8_t(file[i]);
    if (b & 0x80) return 0;
    // Each byte carries seven bits: 00 00 02 01 gives 2 * 128 + 1 = 257.
    body = body << 7 | b;
  }
  const bool footer = (uint8_t(file[5]) & 0x10) != 0;
  return 10 + body + (footer ? 10 : 0);
}

}  // namespace velmora
