#include "ntfs/wof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ntfs/ntfs_record.h"
#include "ntfs_fixture.h"
#include "test_support.h"
#include "util/le_bytes.h"

#ifdef VELMORA_HAVE_WIMLIB
#include <wimlib.h>
#endif

namespace velmora {
namespace {

using Bytes = std::vector<std::byte>;

Bytes bytes_of(const std::string& s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

Bytes reparse(uint32_t tag, std::vector<uint32_t> fields, int length = -1) {
  Bytes v(8 + 4 * fields.size());
  put_le32(v, 0, tag);
  put_le16(v, 4, static_cast<uint16_t>(length < 0 ? 4 * fields.size() : length));
  for (size_t i = 0; i < fields.size(); ++i) put_le32(v, 8 + 4 * i, fields[i]);
  return v;
}

TEST(WofReparse, ReadsTheFourAlgorithmsAndRefusesEveryOtherPoint) {
  const std::pair<uint32_t, uint32_t> good[] = {{0, 4096}, {1, 32768}, {2, 8192}, {3, 16384}};
  for (const auto& [algorithm, chunk] : good) {
    const Result<WofInfo> info =
        parse_wof_reparse(reparse(kReparseTagSystemCompressed, {1, 2, 1, algorithm}));
    ASSERT_TRUE(info) << algorithm;
    EXPECT_EQ(info->algorithm, algorithm);
    EXPECT_EQ(info->chunk_size, chunk);
  }
  // The file provider's flags after the algorithm, where a writer keeps them, change nothing.
  EXPECT_TRUE(parse_wof_reparse(reparse(kReparseTagSystemCompressed, {1, 2, 1, 3, 0})));

  struct Case {
    const char* what;
    Bytes value;
    const char* text;
  };
  const Case bad[] = {
      {"shorter than the header", Bytes(6), "重新分析點只有 6 bytes，資料不完整"},
      {"another tag (a symbolic link)", reparse(0xA000000C, {1, 2, 1, 0}),
       "重新分析點的標記為 0xA000000C，不是 Windows 系統壓縮"},
      {"data length says 12", reparse(kReparseTagSystemCompressed, {1, 2, 1, 0}, 12),
       "系統壓縮的重新分析點資料只有 12 bytes，資料不完整"},
      {"data cut short", reparse(kReparseTagSystemCompressed, {1, 2, 1}, 16),
       "系統壓縮的重新分析點資料只有 12 bytes，資料不完整"},
      {"overlay version 2", reparse(kReparseTagSystemCompressed, {2, 2, 1, 0}),
       "系統壓縮的重新分析點版本為 2，無法辨識"},
      {"the WIM provider", reparse(kReparseTagSystemCompressed, {1, 1, 1, 0}),
       "系統壓縮的提供者為 1，不是單一檔案壓縮，無法解壓"},
      {"file provider version 0", reparse(kReparseTagSystemCompressed, {1, 2, 0, 0}),
       "系統壓縮的檔案提供者版本為 0，無法辨識"},
      {"algorithm 4", reparse(kReparseTagSystemCompressed, {1, 2, 1, 4}), "未知的系統壓縮演算法 4"},
  };
  for (const Case& c : bad) {
    const Result<WofInfo> info = parse_wof_reparse(c.value);
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error(), CoreError::parse(c.text)) << c.what;
  }
}

// A stream held in memory; a read past its end, or of a range marked unreadable, fails as a bad sector.
struct MemoryStream {
  Bytes bytes;
  uint64_t bad_from = UINT64_MAX, bad_to = 0;
  int reads = 0;
  int bad_reads = 0;  // reads that met the unreadable range
  uint64_t read_bytes = 0;

  WofStreamRead reader() {
    return [this](uint64_t offset, std::span<std::byte> out) -> Result<void> {
      ++reads;
      read_bytes += out.size();
      if (offset < bad_to && offset + out.size() > bad_from) ++bad_reads;
      if (offset > bytes.size() || out.size() > bytes.size() - offset ||
          (offset < bad_to && offset + out.size() > bad_from))
        return fail(CoreError::bad_sector(offset / 512, 23));
      std::memcpy(out.data(), bytes.data() + offset, out.size());
      return {};
    };
  }
};

const WofInfo kInfos[] = {
    {kWofXpress4K, 4096}, {kWofLzx32K, 32768}, {kWofXpress8K, 8192}, {kWofXpress16K, 16384}};

#ifdef VELMORA_HAVE_WIMLIB

// Text, a program and random bytes, the same for the same seed.
Bytes text(size_t n, uint32_t seed) {
  static const char* const words[] = {"cluster", "record", "volume", "sector", "table", "chunk", "restore"};
  std::string s;
  while (s.size() < n) {
    seed = seed * 1664525u + 1013904223u;
    s += words[(seed >> 16) % 7];
    s += (seed >> 8) % 5 == 0 ? "\n" : " ";
    s += std::to_string(seed % 1000);
  }
  s.resize(n);
  return bytes_of(s);
}

Bytes program(size_t n) {
  std::string ls = test::file_contents("/bin/ls");
  while (!ls.empty() && ls.size() < n) ls += ls;
  ls.resize(n);
  return bytes_of(ls);
}

Bytes noise(size_t n, uint32_t seed) { return bytes_of(test::pseudo_random_bytes(n, seed)); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The WofCompressedData stream of `data`, compressed as Windows writes it: each chunk by wimlib, or stored as
// it is where it does not shrink.
struct Packed {
  Bytes stream;
  size_t table = 0;
  std::vector<size_t> starts;  // each chunk's first byte in the stream
  std::vector<bool> stored;
};

Packed pack(const WofInfo& info, const Bytes& data) {
  wimlib_compressor* c = nullptr;
  const auto type =
      info.algorithm == kWofLzx32K ? WIMLIB_COMPRESSION_TYPE_LZX : WIMLIB_COMPRESSION_TYPE_XPRESS;
  EXPECT_EQ(wimlib_create_compressor(type, info.chunk_size, 0, &c), 0);
  std::vector<Bytes> chunks;
  Packed p;
  for (size_t at = 0; at < data.size(); at += info.chunk_size) {
    const size_t n = std::min<size_t>(info.chunk_size, data.size() - at);
    Bytes out(n);
    const size_t got = wimlib_compress(data.data() + at, n, out.data(), n - 1, c);
    p.stored.push_back(got == 0);
    if (got == 0)
      std::copy_n(data.begin() + at, n, out.begin());
    else
      out.resize(got);
    chunks.push_back(std::move(out));
  }
  wimlib_free_compressor(c);
  const size_t entry = data.size() > 0xFFFFFFFFu ? 8 : 4;
  p.table = (chunks.size() - 1) * entry;
  p.stream.resize(p.table);
  size_t end = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    p.starts.push_back(p.table + end);
    end += chunks[i].size();
    if (i + 1 < chunks.size()) put_le32(p.stream, 4 * i, static_cast<uint32_t>(end));
    p.stream.insert(p.stream.end(), chunks[i].begin(), chunks[i].end());
  }
  return p;
}

// Every chunk of `data` decoded from `p`: what each gave, or its error.
std::vector<Result<Bytes>> decode_all(WofDecoder& d) {
  std::vector<Result<Bytes>> out;
  for (uint64_t i = 0; i < d.chunk_count(); ++i) {
    Bytes chunk(d.chunk_length(i));
    if (Result<void> r = d.decode_chunk(i, chunk); !r)
      out.push_back(fail(r.error()));
    else
      out.push_back(std::move(chunk));
  }
  return out;
}

Bytes joined(std::vector<Result<Bytes>>& chunks) {
  Bytes all;
  for (Result<Bytes>& c : chunks) {
    EXPECT_TRUE(c) << (c ? "" : c.error().display());
    if (c) all = std::move(all) + *c;
  }
  return all;
}

// Text, a program and bytes that do not shrink, of several chunks and a short last one, under each algorithm:
// compressed chunks decode through wimlib and stored ones come back as they are.
TEST(WofDecoder, DecodesRealChunksOfEveryAlgorithm) {
  for (const WofInfo& info : kInfos) {
    SCOPED_TRACE(info.algorithm);
    const size_t cs = info.chunk_size;
    const Bytes data = text(2 * cs + 10, 1) + program(2 * cs) + noise(cs + 5, 2) + text(cs / 3, 3);
    const Packed p = pack(info, data);
    ASSERT_TRUE(std::count(p.stored.begin(), p.stored.end(), true) >= 1);
    ASSERT_TRUE(std::count(p.stored.begin(), p.stored.end(), false) >= 3);
    MemoryStream s{p.stream};
    Result<WofDecoder> d = WofDecoder::open(info, data.size(), p.stream.size(), s.reader());
    ASSERT_TRUE(d) << d.error().display();
    EXPECT_EQ(d->chunk_count(), (data.size() + cs - 1) / cs);
    EXPECT_EQ(d->chunk_size(), cs);
    EXPECT_EQ(d->chunk_length(d->chunk_count() - 1), data.size() % cs);
    std::vector<Result<Bytes>> chunks = decode_all(*d);
    EXPECT_TRUE(joined(chunks) == data);
    // One read of the table, one ahead for every chunk.
    EXPECT_EQ(s.reads, 2);
  }
  // A file of one chunk has no table; one of whole chunks none short.
  for (const size_t n : {size_t{1}, size_t{3000}, size_t{4096}, size_t{8192}}) {
    const Bytes data = text(n, 4);
    const Packed p = pack(kInfos[0], data);
    MemoryStream s{p.stream};
    Result<WofDecoder> d = WofDecoder::open(kInfos[0], n, p.stream.size(), s.reader());
    ASSERT_TRUE(d) << n;
    std::vector<Result<Bytes>> chunks = decode_all(*d);
    EXPECT_TRUE(joined(chunks) == data) << n;
  }
}

// A file over 4 GiB keeps 8-byte table entries; one of 4 GiB less a byte 4-byte ones. The stream is made up
// as it is read: the table, then the same compressed chunk over and over, the last chunk stored.
TEST(WofDecoder, ReadsTheTableWidthTheFileSizeCalls) {
  const WofInfo info = kInfos[1];
  const Bytes plain = program(info.chunk_size);
  const Packed one = pack(info, plain);
  ASSERT_FALSE(one.stored[0]);
  const Bytes& packed = one.stream;
  for (const uint64_t file_size : {(uint64_t{4} << 30) - 1, uint64_t{4} << 30, (uint64_t{4} << 30) + 100}) {
    SCOPED_TRACE(file_size);
    const uint64_t count = (file_size + info.chunk_size - 1) / info.chunk_size;
    const uint64_t width = file_size > 0xFFFFFFFFu ? 8 : 4;
    const uint64_t table = (count - 1) * width;
    const uint64_t last = file_size - (count - 1) * info.chunk_size;
    const uint64_t stream_size = table + (count - 1) * packed.size() + last;
    Bytes tail(last);
    for (uint64_t i = 0; i < last; ++i) tail[i] = plain[i];
    WofStreamRead read = [&](uint64_t offset, std::span<std::byte> out) -> Result<void> {
      for (size_t k = 0; k < out.size(); ++k) {
        const uint64_t at = offset + k;
        if (at < table) {
          const uint64_t entry = at / width;
          const uint64_t end = (entry + 1) * packed.size();
          out[k] = static_cast<std::byte>(end >> (8 * (at % width)));
        } else if (at - table < (count - 1) * packed.size()) {
          out[k] = packed[(at - table) % packed.size()];
        } else {
          out[k] = tail[at - table - (count - 1) * packed.size()];
        }
      }
      return {};
    };
    Result<WofDecoder> d = WofDecoder::open(info, file_size, stream_size, read);
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_EQ(d->chunk_count(), count);
    for (const uint64_t i : {uint64_t{0}, count / 2, count - 2, count - 1}) {
      Bytes out(d->chunk_length(i));
      ASSERT_TRUE(d->decode_chunk(i, out)) << i;
      EXPECT_TRUE(std::equal(out.begin(), out.end(), plain.begin())) << i;
    }
  }
}

Bytes with(Bytes b, size_t at, const Bytes& part) {
  std::copy(part.begin(), part.end(), b.begin() + at);
  return b;
}

// What is read from the disk may be anything: a table cut short or out of order, a chunk that does not
// decode, bytes that cannot be read, a stream cut short. Each refuses with its reason, and leaves every chunk
// it does not touch decoding to its bytes.
TEST(WofDecoder, RefusesDamageAndKeepsTheChunksItDoesNotTouch) {
  const WofInfo info = kInfos[0];
  const Bytes data = text(5 * 4096 + 2000, 7);
  const Packed p = pack(info, data);
  ASSERT_EQ(p.starts.size(), 6u);
  ASSERT_TRUE(std::none_of(p.stored.begin(), p.stored.end(), [](bool b) { return b; }));
  const auto entry = [](uint32_t v) {
    Bytes b(4);
    put_le32(b, 0, v);
    return b;
  };

  struct Case {
    const char* what;
    Bytes stream;
    uint64_t file_size;
    std::string open_error;            // the whole stream refused, or
    std::vector<uint64_t> bad_chunks;  // the chunks that fail, every other one decoding to its bytes
    uint64_t unreadable_from = UINT64_MAX, unreadable_to = 0;
  };
  const Case cases[] = {
      {"table cut short", Bytes(p.stream.begin(), p.stream.begin() + 19), data.size(),
       "結構解析失敗: 系統壓縮的資料流只有 19 bytes，容不下 6 個區塊的區塊表與資料"},
      {"a table and no chunk", Bytes(p.stream.begin(), p.stream.begin() + 20), data.size(),
       "結構解析失敗: 系統壓縮的資料流只有 20 bytes，容不下 6 個區塊的區塊表與資料"},
      {"entries out of order", with(p.stream, 4, entry(le32(p.stream, 0) - 1)), data.size(),
       "結構解析失敗: 系統壓縮的區塊表已損毀：第 2 個區塊的結尾（" + std::to_string(le32(p.stream, 0) - 1) +
           "）不在前一個區塊之後"},
      {"a first chunk of no bytes", with(p.stream, 0, entry(0)), data.size(),
       "結構解析失敗: 系統壓縮的區塊表已損毀：第 1 個區塊的結尾（0）不在前一個區塊之後"},
      // The table lies in one sector: with it unreadable, no chunk can be found.
      {"the table unreadable", p.stream, data.size(), "", {0, 1, 2, 3, 4, 5}, 8, 9},
      {"a file of 0 bytes", p.stream, 0, "結構解析失敗: 系統壓縮的檔案大小為 0，沒有可解壓的資料"},
      {"a size no table fits", p.stream, UINT64_MAX,
       "結構解析失敗: 系統壓縮的資料流只有 " + std::to_string(p.stream.size()) + " bytes，容不下 " +
           std::to_string(UINT64_MAX / 4096 + 1) + " 個區塊的區塊表與資料"},
      {"code lengths that are no code",
       with(p.stream, p.starts[1], Bytes(256, std::byte{0x11})),
       data.size(),
       "",
       {1}},
      {"code lengths zeroed", with(p.stream, p.starts[2], Bytes(256)), data.size(), "", {2}},
      {"a chunk unreadable", p.stream, data.size(), "", {3}, p.starts[3] + 10, p.starts[3] + 11},
      {"stream cut in its third chunk",
       Bytes(p.stream.begin(), p.stream.begin() + p.starts[2] + 40),
       data.size(),
       "",
       {2, 3, 4, 5}},
      {"stream cut at its last chunk",
       Bytes(p.stream.begin(), p.stream.begin() + p.starts[5]),
       data.size(),
       "",
       {5}},
      // Bytes after the last chunk make it longer than the bytes it stands for.
      {"a chunk longer than it stands for", p.stream + Bytes(4096, std::byte{1}), data.size(), "", {5}},
      {"an entry past the stream's end",
       with(p.stream, 16, entry(static_cast<uint32_t>(p.stream.size()))),
       data.size(),
       "",
       {4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryStream s{c.stream, c.unreadable_from, c.unreadable_to};
    Result<WofDecoder> d = WofDecoder::open(info, c.file_size, c.stream.size(), s.reader());
    if (!c.open_error.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().display(), c.open_error);
      continue;
    }
    ASSERT_TRUE(d) << d.error().display();
    std::vector<Result<Bytes>> chunks = decode_all(*d);
    for (uint64_t i = 0; i < chunks.size(); ++i) {
      const bool bad = std::find(c.bad_chunks.begin(), c.bad_chunks.end(), i) != c.bad_chunks.end();
      if (bad) {
        ASSERT_FALSE(chunks[i]) << i;
        // An unreadable chunk passes on the read's own error; the others say why they do not decode.
        EXPECT_EQ(chunks[i].error().kind(),
                  c.unreadable_from != UINT64_MAX ? CoreError::Kind::BadSector : CoreError::Kind::Parse);
        // The bad sector is met by the read ahead and by its chunk's own read, no more.
        EXPECT_LE(s.bad_reads, 2);
      } else {
        ASSERT_TRUE(chunks[i]) << i << ": " << chunks[i].error().display();
        EXPECT_TRUE(std::equal(chunks[i]->begin(), chunks[i]->end(), data.begin() + i * 4096)) << i;
      }
    }
  }
}

// A sector of the table that cannot be read loses the chunks its entries locate, the chunk before its first
// entry included, and no other. A table that cannot be read on and on is a size made up, and is refused.
TEST(WofDecoder, LosesOnlyTheChunksAnUnreadableTableSectorLocates) {
  const WofInfo info = kInfos[0];
  const Bytes data = text(300 * 4096 + 10, 11);
  const Packed p = pack(info, data);
  ASSERT_EQ(p.table, 300u * 4);
  // Table bytes 512-1023: the ends of chunks 128 to 255.
  MemoryStream s{p.stream, 600, 601};
  Result<WofDecoder> d = WofDecoder::open(info, data.size(), p.stream.size(), s.reader());
  ASSERT_TRUE(d) << d.error().display();
  std::vector<Result<Bytes>> chunks = decode_all(*d);
  for (uint64_t i = 0; i < chunks.size(); ++i) {
    if (i >= 128 && i <= 256) {
      ASSERT_FALSE(chunks[i]) << i;
      ASSERT_EQ(chunks[i].error().display(), CoreError::bad_sector(1, 23).display()) << i;
      EXPECT_EQ(d->stored_length(i), 0u) << i;
    } else {
      ASSERT_TRUE(chunks[i]) << i;
      EXPECT_TRUE(std::equal(chunks[i]->begin(), chunks[i]->end(), data.begin() + i * 4096)) << i;
    }
  }

  int reads = 0;
  // Past 10,000 reads it gives zeros, which end the open, so that a decoder reading on fails the count below
  // instead of hanging.
  const WofStreamRead never = [&](uint64_t offset, std::span<std::byte> out) -> Result<void> {
    if (++reads > 10000) {
      std::fill(out.begin(), out.end(), std::byte{0});
      return {};
    }
    return fail(CoreError::bad_sector(offset / 512, 23));
  };
  Result<WofDecoder> made_up = WofDecoder::open(info, uint64_t{1} << 50, uint64_t{1} << 60, never);
  ASSERT_FALSE(made_up);
  EXPECT_EQ(made_up.error().kind(), CoreError::Kind::BadSector);
  EXPECT_LT(reads, 3000);
}

// Chunks decoded in turn come from reads of a mebibyte ahead; chunks asked out of turn (the hex view's
// jumps) read only their own bytes; either way each gives its own bytes.
TEST(WofDecoder, ReadsAheadForChunksInTurnAndAloneForOthers) {
  const WofInfo info = kInfos[2];
  const Bytes data = noise(150 * 8192, 12) + text(100 * 8192 + 77, 13);
  const Packed p = pack(info, data);
  ASSERT_GT(p.stream.size(), size_t{1} << 20);
  MemoryStream s{p.stream};
  Result<WofDecoder> d = WofDecoder::open(info, data.size(), p.stream.size(), s.reader());
  ASSERT_TRUE(d);
  const auto check = [&](uint64_t i) {
    Bytes out(d->chunk_length(i));
    ASSERT_TRUE(d->decode_chunk(i, out)) << i;
    ASSERT_TRUE(std::equal(out.begin(), out.end(), data.begin() + i * 8192)) << i;
  };
  for (uint64_t i = 0; i < d->chunk_count(); ++i) check(i);
  EXPECT_EQ(s.reads, 3);  // the table, then two reads ahead
  const uint64_t last = d->chunk_count() - 1;
  s.reads = 0;
  s.read_bytes = 0;
  // Chunks 200 and the last lie in the last read ahead; 3, 2 and 0 (stored, 8,192 bytes each) are read alone.
  for (const uint64_t i : {uint64_t{3}, uint64_t{200}, uint64_t{2}, last, uint64_t{0}}) check(i);
  EXPECT_EQ(s.reads, 3);
  EXPECT_EQ(s.read_bytes, 3u * 8192);
  for (uint64_t i = last + 1; i-- > 0;) check(i);
}

TEST(WofDecoder, GivesEachFailureItsReason) {
  const WofInfo info = kInfos[0];
  const Bytes data = text(3 * 4096, 8) + noise(4096, 9);
  const Packed p = pack(info, data);
  ASSERT_TRUE(p.stored[3]);
  // The stored chunk zeroed, as sectors that were wiped read.
  MemoryStream s{with(p.stream, p.starts[3], Bytes(4096))};
  Result<WofDecoder> d = WofDecoder::open(info, data.size(), s.bytes.size(), s.reader());
  ASSERT_TRUE(d);
  Bytes out(4096);
  const auto error = [&](uint64_t i, std::span<std::byte> o) {
    Result<void> r = d->decode_chunk(i, o);
    return r ? std::string("ok") : r.error().display();
  };
  EXPECT_EQ(error(3, out), "結構解析失敗: 系統壓縮的第 4 個區塊全為零，資料已損毀");
  EXPECT_EQ(error(4, out), "結構解析失敗: 系統壓縮的檔案只有 4 個區塊，沒有第 5 個");
  EXPECT_EQ(error(0, std::span(out).first(100)),
            "結構解析失敗: 系統壓縮的第 1 個區塊有 4096 bytes，緩衝區卻是 100 bytes");
  EXPECT_EQ(error(0, out), "ok");
  // A WofInfo that is not one parse_wof_reparse gives.
  EXPECT_FALSE(WofDecoder::open({kWofXpress4K, 8192}, data.size(), s.bytes.size(), s.reader()));
  EXPECT_FALSE(WofDecoder::open({7, 4096}, data.size(), s.bytes.size(), s.reader()));
}

TEST(WofDecoder, DecodesEveryAlgorithmInThisBuild) {
  for (const WofInfo& info : kInfos) EXPECT_TRUE(wof_algorithm_supported(info.algorithm));
  EXPECT_FALSE(wof_algorithm_supported(4));
}

#else

// A build without wimlib says that it cannot decode, never gives bytes.
TEST(WofDecoder, SaysItCannotDecodeInABuildWithoutWimlib) {
  Bytes stream(100, std::byte{0x41});
  MemoryStream s{stream};
  for (const WofInfo& info : kInfos) {
    EXPECT_FALSE(wof_algorithm_supported(info.algorithm));
    Result<WofDecoder> d = WofDecoder::open(info, 100, stream.size(), s.reader());
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().display(), "此版本無法解壓 Windows 系統壓縮（XPRESS、LZX）的檔案，無法取得其內容");
  }
}

#endif

#if defined(VELMORA_HAVE_WIMLIB) && !defined(_WIN32)

// The streams of the fixture volume, read off the image by The Sleuth Kit (deleted files too), decode to the
// files' bytes; its damaged chunks and the chunks its cut stream lost fail.
TEST(WofDecoder, DecodesTheStreamsOfTheFixtureVolume) {
  const std::optional<std::filesystem::path> dir = test::wof_volume();
  if (!dir) GTEST_SKIP() << "the system-compressed volume cannot be made here (root, FUSE, ntfs-3g)";
  if (!test::istat_and_fls_present()) GTEST_SKIP() << "The Sleuth Kit is not installed";
  const std::filesystem::path image = *dir / "wof.img";
  const nlohmann::json manifest = nlohmann::json::parse(test::file_contents(*dir / "manifest.json"));
  // Each stream's address as fls lists it ("r/r 70-128-4:\tlzx/program.bin:WofCompressedData", "-/r * 83-..."
  // for a deleted file), read off by icat with the record's reparse point (type 192), all at once.
  std::map<std::string, std::string> streams;
  std::istringstream lines(test::run_output("fls -r -p " + test::shell_quote(image.string())).out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find(":\t"), space = line.rfind(' ', tab);
    if (tab == std::string::npos || space == std::string::npos) continue;
    std::string path = line.substr(tab + 2);
    std::replace(path.begin(), path.end(), '/', '\\');
    streams[path] = line.substr(space + 1, tab - space - 1);
  }
  ASSERT_GE(manifest["files"].size(), 18u);
  test::TempDir tmp;
  std::string icat;
  for (size_t i = 0; i < manifest["files"].size(); ++i) {
    const std::string address =
        streams[manifest["files"][i]["path"].get<std::string>() + ":WofCompressedData"];
    ASSERT_FALSE(address.empty()) << manifest["files"][i]["path"];
    const std::string img = test::shell_quote(image.string()), at = test::shell_quote(tmp.path().string());
    icat += "icat " + img + " " + address + " >" + at + "/" + std::to_string(i) + ".stream & icat " + img +
            " " + address.substr(0, address.find('-')) + "-192 >" + at + "/" + std::to_string(i) +
            ".reparse & ";
  }
  ASSERT_EQ(test::run_shell("(" + icat + "wait)"), 0);
  int deleted = 0;
  for (size_t n = 0; n < manifest["files"].size(); ++n) {
    const nlohmann::json& f = manifest["files"][n];
    SCOPED_TRACE(f["path"].get<std::string>());
    const auto attribute = [&](const char* what) {
      return bytes_of(test::file_contents(tmp / (std::to_string(n) + what)));
    };
    const Result<WofInfo> info = parse_wof_reparse(attribute(".reparse"));
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->algorithm, f["algorithm"]);
    MemoryStream s{attribute(".stream")};
    ASSERT_EQ(s.bytes.size(), f["stream_size"]);
    const Bytes expected = bytes_of(test::file_contents(*dir / f["expected"].get<std::string>()));
    ASSERT_EQ(expected.size(), f["size"]);
    Result<WofDecoder> d = WofDecoder::open(*info, expected.size(), s.bytes.size(), s.reader());
    ASSERT_TRUE(d) << d.error().display();
    ASSERT_EQ(d->chunk_count(), f["chunks"]);
    std::vector<Result<Bytes>> chunks = decode_all(*d);
    const std::vector<uint64_t> bad = f["bad_chunks"];
    for (uint64_t i = 0; i < chunks.size(); ++i) {
      if (std::find(bad.begin(), bad.end(), i) != bad.end()) {
        EXPECT_FALSE(chunks[i]) << i;
      } else {
        ASSERT_TRUE(chunks[i]) << i << ": " << chunks[i].error().display();
        EXPECT_TRUE(std::equal(chunks[i]->begin(), chunks[i]->end(), expected.begin() + i * d->chunk_size()))
            << i;
      }
    }
    deleted += f["deleted"].get<bool>();
  }
  EXPECT_EQ(deleted, 1);
}

#endif

}  // namespace
}  // namespace velmora
