// MP3: the ID3v2 tag, a walk over the MPEG audio frames, then an optional ID3v1 block.
#pragma once

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "scan/formats/format.h"

namespace velmora {

namespace signature_rows {
inline constexpr SignatureEntry kMp3 = {R::Mp3Frames, "mp3", "MP3 音訊 (ID3)", "\x49\x44\x33"sv, 0,
                                        {},           0,     512 * MiB,        C::Audio};
}  // namespace signature_rows

// An ID3v2 tag header: versions 2 to 4, no flag the version leaves undefined, syncsafe size bytes.
StartVerdict mp3_start_check(const StartBytes& f, uint64_t);

// Where a frame walk got to: `done` when `pos` is the file's end, else `pos` is the next frame header, which
// lies (at least partly) beyond the bytes seen.
struct Mp3Step {
  bool done = false;
  uint64_t pos = 0;
  uint32_t frames = 0;
};
constexpr uint32_t kMaxMp3Frames = 1u << 22;
constexpr size_t kId3HeaderSize = 10;

// Where a frame walk starts and what it may do: walks frames from `pos` (with `frames` walked before) while
// each position holds a valid frame header; a "TAG" block where the walk stops belongs to the file. Nothing
// may end past `limit`. `mark`, when given, gets `mark_val` at each frame position inside
// [mark_at, mark_at + mark_len) still unmarked.
struct Mp3WalkFrom {
  uint64_t pos = 0;
  uint32_t frames = 0;
  uint64_t limit = 0;
  uint8_t* mark = nullptr;
  uint64_t mark_at = 0;
  size_t mark_len = 0;
  uint8_t mark_val = 0;
};
Mp3Step mp3_walk(const WalkView& v, const Mp3WalkFrom& from);

// Length of the MPEG audio frame whose 4-byte header is at `h`, or 0 when it is not a valid header.
uint32_t mp3_frame_length(const std::byte* h);
// Bytes of the ID3v2 tag at the file's start (header, body and footer), or 0 when it is not one.
uint64_t id3v2_size(std::span<const std::byte> file);

// The frame walks over one range of bytes, each frame walked once. Walks that reach the same frame go the
// same way from there, and every ID3 tag in a chain of frames starts a walk into that chain: walked one by
// one, a chain whose frames each end in an empty tag costs a walk per tag over the rest of the chain. Here a
// walk that meets a frame an earlier walk passed takes the rest from that walk, cut at its own limit and
// frame count, so the result is the one mp3_walk gives over the range's bytes.
class Mp3Walker {
 public:
  Mp3Walker(uint64_t at, const std::byte* d, size_t len) : at_(at), d_(d), len_(len) {}

  // As mp3_walk over the range's bytes, from a position at or after the range's first byte.
  Mp3Step walk(uint64_t pos, uint32_t frames, uint64_t limit) {
    if (pos < at_) return mp3_walk(WalkView{0, nullptr, 0, at_, d_, len_}, {pos, frames, limit});
    if (pos - at_ >= len_) return end_at(kOpen, pos, frames, limit);
    // The frames of the first walks are only kept; the index over them is built once a later walk could meet
    // them, so a range with one file in it pays nothing for it.
    if (!indexed_ && walked_ > 0) {
      for (uint32_t c = 0; c < chains_.size(); ++c)
        for (uint32_t i = 0; i < chains_[c].frames.size(); ++i)
          index_.emplace(chains_[c].frames[i], Ref{c, i});
      indexed_ = true;
    }
    return resolve(chain_from(pos - at_), frames, limit);
  }

 private:
  enum Kind : uint8_t { kNext, kOpen, kNonFrame, kTag };
  struct Ref {
    uint32_t chain = 0;
    uint32_t index = 0;
  };
  // Frames in walk order (positions in the range), then where the walk went after the last one: on into a
  // frame of another chain, or to its end at `stop` (the bytes ran out there, or it holds no frame).
  struct Chain {
    std::vector<uint64_t> frames;
    Kind end = kOpen;
    Ref next;
    uint64_t stop = 0;
  };

  // Where a walk from range position q goes; walks the frames no earlier walk passed.
  Ref chain_from(uint64_t q) {
    if (indexed_)
      if (auto it = index_.find(q); it != index_.end()) return it->second;
    const auto c = uint32_t(chains_.size());
    Chain ch;
    for (;;) {
      if (q + 4 > len_) {
        ch.end = kOpen;
        break;
      }
      const uint32_t fl = mp3_frame_length(d_ + q);
      if (fl == 0) {
        ch.end = d_[q] == std::byte('T') && d_[q + 1] == std::byte('A') && d_[q + 2] == std::byte('G')
                     ? kTag
                     : kNonFrame;
        break;
      }
      ch.frames.push_back(q);
      if (indexed_) index_.emplace(q, Ref{c, uint32_t(ch.frames.size() - 1)});
      q += fl;
      if (indexed_)
        if (auto it = index_.find(q); it != index_.end()) {
          ch.end = kNext;
          ch.next = it->second;
          break;
        }
    }
    ch.stop = q;
    walked_ += ch.frames.size();
    chains_.push_back(std::move(ch));
    return Ref{c, 0};
  }

  // Where the walk after the last frame of chain c goes, as a range position.
  uint64_t after_last(const Chain& ch) const {
    return ch.end == kNext ? chains_[ch.next.chain].frames[ch.next.index] : ch.stop;
  }

  // mp3_walk's checks at each frame, over the chains from `r` on.
  Mp3Step resolve(Ref r, uint32_t frames, uint64_t limit) {
    const uint64_t room = limit > at_ ? limit - at_ : 0;  // the limit as a range position
    for (;;) {
      const Chain& ch = chains_[r.chain];
      const size_t n = ch.frames.size();
      size_t stop = n;  // the frame where the walk stops, n when it goes past the chain's last frame
      if (r.index < n) {
        // A frame ends where the next one starts, so the first frame that would end past the limit is found
        // by a search; the frame count may stop the walk earlier.
        const auto from = ch.frames.begin() + r.index + 1;
        const auto k = size_t(std::upper_bound(from, ch.frames.end(), room) - ch.frames.begin());
        if (k < n)
          stop = k - 1;
        else if (after_last(ch) > room)
          stop = n - 1;
      }
      if (frames >= kMaxMp3Frames)
        stop = std::min<size_t>(stop, r.index);
      else if (kMaxMp3Frames - frames < stop - std::min<size_t>(stop, r.index))
        stop = r.index + (kMaxMp3Frames - frames);
      if (stop < n) return {true, at_ + ch.frames[stop], uint32_t(frames + (stop - r.index))};
      frames += uint32_t(n - std::min<size_t>(n, r.index));
      if (ch.end == kNext) {
        r = ch.next;
        continue;
      }
      return end_at(ch.end, at_ + ch.stop, frames, limit);
    }
  }

  static Mp3Step end_at(Kind kind, uint64_t pos, uint32_t frames, uint64_t limit) {
    if (frames >= kMaxMp3Frames || pos + 4 > limit) return {true, pos, frames};
    if (kind == kOpen) return {false, pos, frames};
    if (kind == kTag && pos + 128 <= limit) return {true, pos + 128, frames};
    return {true, pos, frames};
  }

  uint64_t at_;
  const std::byte* d_;
  size_t len_;
  std::vector<Chain> chains_;
  std::unordered_map<uint64_t, Ref> index_;
  uint64_t walked_ = 0;  // frames in the chains
  bool indexed_ = false;
};

inline constexpr FormatRow kMp3Format{"mp3", signature_rows::kMp3, mp3_start_check, nullptr};

}  // namespace velmora
