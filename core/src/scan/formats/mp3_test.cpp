#include "scan/formats/mp3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "carve_differential.h"
#include "carve_feed.h"
#include "scan/carver.h"
#include "scan/carver_test_util.h"
#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using namespace carver_test;

TEST(Mp3Walk, FrameLengthsFromTheHeader) {
  struct Case {
    uint8_t b1, b2;
    uint32_t length;
  } const cases[] = {
      {0xFB, 0x90, 417},   // MPEG-1 layer III, 128 kbit/s, 44.1 kHz
      {0xFB, 0x92, 418},   // the same, padded
      {0xFD, 0xE4, 1152},  // MPEG-1 layer II, 384 kbit/s, 48 kHz
      {0xFF, 0xC4, 384},   // MPEG-1 layer I, 384 kbit/s, 48 kHz
      {0xF3, 0x80, 208},   // MPEG-2 layer III, 64 kbit/s, 22.05 kHz
      {0xE5, 0xEA, 2881},  // MPEG-2.5 layer II, 160 kbit/s, 8 kHz, padded: the longest frame
      {0xE3, 0x38, 216},   // MPEG-2.5 layer III, 24 kbit/s, 8 kHz
      {0xFB, 0x00, 0},     // free format
      {0xFB, 0xF0, 0},     // bitrate index 15
      {0xFB, 0x9C, 0},     // sample-rate index 3
      {0xEB, 0x90, 0},     // reserved version
      {0xF9, 0x90, 0},     // reserved layer
      {0xDB, 0x90, 0},     // sync cut short
  };
  for (const auto& c : cases) {
    const std::byte h[4] = {std::byte(0xFF), std::byte(c.b1), std::byte(c.b2), std::byte(0)};
    EXPECT_EQ(mp3_frame_length(h), c.length) << std::hex << int(c.b1) << " " << int(c.b2);
  }
  EXPECT_LE(size_t(2881 + 3), SignatureMatcher::kMp3Lead);

  Bytes tag = zeros(10);
  put(tag, 0, "ID3\x04\x00\x10\x00\x00\x02\x01"s);  // 257 body bytes and a footer
  EXPECT_EQ(id3v2_size(span_of(tag)), 10u + 257u + 10u);
  tag[8] = std::byte(0x80);  // not syncsafe
  EXPECT_EQ(id3v2_size(span_of(tag)), 0u);
  EXPECT_EQ(id3v2_size(span_of(tag, 0, 9)), 0u);
}

// A chain of the shortest MPEG audio frames, each ending in an empty ID3 tag: every tag is a file start whose
// walk runs to the chain's end. The walks share their frames, so the chain costs about what any bytes with
// that many file starts cost, not a walk per tag over the rest of the chain (which took minutes here).
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

TEST(Mp3Walk, ChainOfTaggedFramesIsWalkedOnce) {
  const std::string frame_header = "\xFF\xF3\x14\x00"s;  // MPEG-2 layer III, 8 kbit/s, 24 kHz: 24 bytes
  const size_t fl = mp3_frame_length(reinterpret_cast<const std::byte*>(frame_header.data()));
  ASSERT_EQ(fl, 24u);
  const size_t buffer = 1 << 20, chain = 2 * buffer + buffer / 2;
  Bytes img = zeros(3 * buffer);
  size_t tags_in_last = 0;  // the tags in the buffer where the chain ends
  for (size_t at = 0; at + fl <= chain; at += fl) {
    put(img, at, frame_header);
    put(img, at + fl - 10, "ID3\x03\x00\x00\x00\x00\x00\x00"s);
    tags_in_last += at + fl - 10 >= 2 * buffer;
  }
  const uint64_t chain_end = chain / fl * fl;
  const double cpu_start = thread_cpu_seconds();
  const auto hits = carve_in_order(img, {buffer, 2 * buffer}, {0, 1, 2});
  // The carve runs on this thread; its CPU time does not grow while a loaded machine runs other work. The
  // shared walks take a fraction of a second even in a sanitizer build, a walk per tag minutes (the speed
  // is bench/carve_bench's figure).
  EXPECT_LT(thread_cpu_seconds() - cpu_start, 5.0);
  size_t tags = 0, in_last = 0;
  for (const auto& h : hits) {
    if (h.ext != "mp3") continue;
    ++tags;
    // Every walk ends at the chain's end; of the files still waiting at a buffer's end only the newest few
    // thousand are kept, the others are handed back capped at what was read.
    if (h.size_source == SizeSource::Header) EXPECT_EQ(h.size, chain_end - h.start) << h.start;
    in_last += h.start >= 2 * buffer && h.size_source == SizeSource::Header;
  }
  EXPECT_EQ(tags, chain / fl);
  EXPECT_EQ(in_last, tags_in_last);
}

// A walk into a buffer that came before the one in front of it follows the frame chains kept of that buffer's
// lead. Where it lands on a frame no kept chain holds (the first frame after a long ID3 tag, far into the
// buffer; or one of more chains than are kept) it cannot be followed: the file is capped at what was walked,
// never ended there as if that were its whole length (a finding of the differential fuzz target).
TEST(Mp3Walk, WalkIntoABufferThatCameEarly) {
  const std::string frame = "\xFF\xFB\x90\x00"s;  // 417 bytes
  Bytes long_tag = zeros(12000);
  put(long_tag, 0, "ID3\x04\x00\x00\x00\x00\x2E\x70"s);  // 6,000 body bytes: the first frame is at 6,010
  for (size_t at = 6010; at + 417 <= 8000; at += 417) put(long_tag, at, frame);
  // Frames from 10 reach the second buffer at 1,261, after 32 other frame headers began in its lead.
  Bytes many_chains = zeros(12000);
  put(many_chains, 0, "ID3\x04\x00\x00\x00\x00\x00\x00"s);
  for (size_t at = 10; at + 417 <= 5000; at += 417) put(many_chains, at, frame);
  for (size_t k = 0; k < SignatureMatcher::kMaxMp3Chains; ++k) put(many_chains, 1000 + 4 * k, frame);
  for (const auto& [what, img] : {std::pair{"long tag", long_tag}, std::pair{"many chains", many_chains}}) {
    const auto one = carve_buffer(all_rows(), 0, span_of(img));
    ASSERT_FALSE(one.empty());
    ASSERT_EQ(one[0].ext, "mp3") << what;
    ASSERT_EQ(one[0].size_source, SizeSource::Header) << what;
    std::vector<size_t> order = {0, 1, 2};
    do {
      const auto hits = carve_in_order(img, {1000, 2000}, order);
      const CarvedHit* h = find_start(hits, 0);
      ASSERT_NE(h, nullptr);
      const std::string o = {char('0' + order[0]), char('0' + order[1]), char('0' + order[2])};
      if (h->size_source == SizeSource::Header)
        EXPECT_EQ(h->size, one[0].size) << what << " " << o;
      else
        EXPECT_LE(h->size, one[0].size) << what << " " << o;
      // Buffers that come in read order keep the walk whole.
      if (order == std::vector<size_t>{0, 1, 2}) EXPECT_EQ(*h, one[0]) << what;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// A real MP3 made by ffmpeg (ID3v2 tag, an Info frame, then audio frames).
const Bytes& sine_mp3() {
  static const Bytes file = [] {
    const fs::path out = test::fixture_dir() / "mp3walk" / "sine.mp3";
    if (!fs::exists(out)) {
      fs::create_directories(out.parent_path());
      const std::string cmd = "ffmpeg -nostdin -loglevel error -y -f lavfi -i sine=d=3 -c:a libmp3lame \"" +
                              out.string() + ".tmp.mp3\" && mv \"" + out.string() + ".tmp.mp3\" \"" +
                              out.string() + "\"";
      if (std::system(cmd.c_str()) != 0) return Bytes{};
    }
    std::ifstream in(out, std::ios::binary);
    std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes b(raw.size());
    std::memcpy(b.data(), raw.data(), raw.size());
    return b;
  }();
  return file;
}

// The MP3 alone in one buffer and cut into read buffers of several sizes (frames and frame headers cut,
// frames spanning several buffers) fed forwards, backwards and shuffled: the walk gives the file's length
// each time, stops at a damaged frame, and takes an ID3v1 block after the last frame.
TEST(Mp3Walk, RealFileSizedInAnyOrder) {
  const Bytes& mp3 = sine_mp3();
  ASSERT_GT(mp3.size(), 20000u) << "ffmpeg with libmp3lame is needed";
  // Frame offsets, to damage one of them.
  std::vector<size_t> frames;
  for (size_t at = size_t(id3v2_size(span_of(mp3))); at + 4 <= mp3.size();) {
    const uint32_t fl = mp3_frame_length(mp3.data() + at);
    if (fl == 0) break;
    frames.push_back(at);
    at += fl;
  }
  ASSERT_GT(frames.size(), 50u);
  ASSERT_EQ(frames.back() + mp3_frame_length(mp3.data() + frames.back()), mp3.size());

  struct Case {
    const char* name;
    Bytes file;
    uint64_t size;
  };
  std::vector<Case> cases;
  cases.push_back({"whole", mp3, mp3.size()});
  Bytes damaged = mp3;
  damaged[frames[40] + 1] = std::byte(0x00);
  cases.push_back({"damaged frame", damaged, frames[40]});
  Bytes tagged = mp3;
  Bytes v1 = zeros(128);
  put(v1, 0, "TAGtitle"s);
  tagged.insert(tagged.end(), v1.begin(), v1.end());
  cases.push_back({"ID3v1 block", tagged, tagged.size()});

  const size_t at = 4096;
  for (const auto& c : cases) {
    Bytes img = zeros(at);
    img.insert(img.end(), c.file.begin(), c.file.end());
    img.resize(img.size() + 8192);
    const auto one = carve_buffer(all_rows(), 0, span_of(img));
    const CarvedHit* h = find_start(one, at);
    ASSERT_NE(h, nullptr) << c.name;
    EXPECT_EQ(h->ext, "mp3");
    EXPECT_EQ(h->size, c.size) << c.name;
    EXPECT_EQ(h->size_source, SizeSource::Header) << c.name;

    for (size_t step : {size_t(100), size_t(1000), size_t(4096), size_t(7777)}) {
      std::vector<size_t> cuts;
      for (size_t x = step; x < img.size(); x += step) cuts.push_back(x);
      const size_t chunks = cuts.size() + 1;
      auto backward = iota(chunks);
      std::reverse(backward.begin(), backward.end());
      auto shuffled = iota(chunks);
      std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(unsigned(step)));
      // Buffers that came before the one in front of them are kept for at most a run of 64.
      std::vector<std::pair<const char*, std::vector<size_t>>> orders = {{"forward", iota(chunks)},
                                                                         {"shuffled", shuffled}};
      if (chunks <= SignatureMatcher::kMaxBufferFootersRun) orders.push_back({"backward", backward});
      for (const auto& [order_name, order] : orders) {
        const auto hits = carve_in_order(img, cuts, order);
        const CarvedHit* p = find_start(hits, at);
        ASSERT_NE(p, nullptr) << c.name << " " << step << " " << order_name;
        EXPECT_EQ(p->size, c.size) << c.name << " step " << step << " " << order_name;
        EXPECT_EQ(p->size_source, SizeSource::Header) << c.name << " step " << step << " " << order_name;
      }
    }
  }
}

}  // namespace
}  // namespace velmora
