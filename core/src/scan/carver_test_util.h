// What the carver's tests share: byte builders, look-ups over hits, the matcher of every row.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "carve_differential.h"
#include "carve_feed.h"
#include "scan/formats/bmp.h"
#include "scan/formats/isobmff.h"
#include "scan/formats/mp3.h"
#include "scan/formats/riff.h"
#include "scan/formats/sqlite.h"
#include "scan/size_rules.h"
#include "test_support.h"

#include "scan/carver.h"

namespace velmora {

// Failures show a hit by its fields rather than its bytes.
inline void PrintTo(const CarvedHit& h, std::ostream* os) {
  *os << "{" << h.ext << " at " << h.start << ", " << h.size << " bytes " << size_source_text(h.size_source)
      << ", " << int(h.confidence) << "%}";
}

namespace carver_test {

namespace fs = std::filesystem;
using Bytes = std::vector<std::byte>;

inline Bytes zeros(size_t n) { return Bytes(n); }

inline void put(Bytes& b, size_t at, const std::string& s) {
  ASSERT_LE(at + s.size(), b.size());
  std::memcpy(b.data() + at, s.data(), s.size());
}

inline std::span<const std::byte> span_of(const Bytes& b, size_t from = 0, size_t n = std::string::npos) {
  n = std::min(n, b.size() - from);
  return {b.data() + from, n};
}

inline const CarvedHit* find_start(const std::vector<CarvedHit>& hits, uint64_t start) {
  for (const auto& h : hits)
    if (h.start == start) return &h;
  return nullptr;
}

inline SignatureMatcher all_rows(uint32_t sector = 512) { return build_signature_matcher(sector, {}); }

inline std::string be32(uint32_t v) {
  return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string le32(uint32_t v) {
  return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

// The headers an executable's e_lfanew (at 0x3C) points at, for a file whose first byte lies at `at`: the PE
// signature at `pe`, an x86-64 COFF header, a PE32+ optional header and one section of `raw` bytes.
inline void put_pe_headers(Bytes& b, size_t at, uint32_t pe = 0x80, uint32_t raw = 0x200) {
  using namespace std::string_literals;
  put(b, at + 0x3C, le32(pe));
  std::string h = "PE\x00\x00\x64\x86\x01\x00"s + std::string(12, '\0') + "\xF0\x00\x22\x00"s;
  std::string opt(240, '\0');
  opt[0] = '\x0B';
  opt[1] = '\x02';
  opt.replace(60, 4, le32(0x400));  // the headers' size
  std::string section =
      ".text\0\0\0"s + std::string(8, '\0') + le32(raw) + le32(0x400) + std::string(16, '\0');
  put(b, at + pe, h + opt + section);
}

using test::carve_in_order;

inline std::vector<size_t> iota(size_t n) {
  std::vector<size_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = i;
  return v;
}

inline std::string text_of(const Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes bytes_of(const std::string& s) {
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

inline Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Bytes b(s.size());
  std::memcpy(b.data(), s.data(), s.size());
  return b;
}

inline std::string words(size_t n, unsigned seed) {
  static const char* const kWords[] = {"sector", "cluster", "record", "volume", "archive", "header",
                                       "index",  "footer",  "buffer", "carve",  "restore", "image"};
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    s += kWords[rng() % std::size(kWords)];
    s += rng() % 11 == 0 ? '\n' : ' ';
  }
  return s;
}

}  // namespace carver_test
}  // namespace velmora
