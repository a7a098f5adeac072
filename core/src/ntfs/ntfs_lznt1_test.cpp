#include "ntfs/ntfs_lznt1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmora {
namespace {

// A token of a compressed chunk: a literal byte, or a back-reference as its 16-bit word.
struct Ref {
  uint16_t word;
};
using Token = std::variant<char, Ref>;

void put16(std::vector<std::byte>& out, uint16_t v) {
  out.push_back(static_cast<std::byte>(v & 0xFF));
  out.push_back(static_cast<std::byte>(v >> 8));
}

// One compressed chunk of the tokens, in flag groups of eight, behind its header.
std::vector<std::byte> compressed_chunk(const std::vector<Token>& tokens) {
  std::vector<std::byte> body;
  for (size_t i = 0; i < tokens.size(); i += 8) {
    const size_t flag_at = body.size();
    body.push_back(std::byte{0});
    uint8_t flags = 0;
    for (size_t j = 0; j < 8 && i + j < tokens.size(); ++j) {
      if (const char* c = std::get_if<char>(&tokens[i + j])) {
        body.push_back(static_cast<std::byte>(*c));
      } else {
        flags = static_cast<uint8_t>(flags | (1u << j));
        put16(body, std::get<Ref>(tokens[i + j]).word);
      }
    }
    body[flag_at] = static_cast<std::byte>(flags);
  }
  std::vector<std::byte> out;
  put16(out, static_cast<uint16_t>(0xB000 | (body.size() - 1)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<Token> literals(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<Token> operator+(std::vector<Token> a, const std::vector<Token>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::byte> operator+(std::vector<std::byte> a, const std::vector<std::byte>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// `n` literals, none equal to its neighbours.
std::string distinct(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('A' + i % 23);
  return s;
}

std::vector<std::byte> raw(std::initializer_list<uint8_t> v) {
  std::vector<std::byte> out;
  for (uint8_t b : v) out.push_back(static_cast<std::byte>(b));
  return out;
}

std::vector<std::byte> text(const std::string& s) {
  std::vector<std::byte> out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

// The split of a back-reference word grows the offset with the position in the chunk: 4 bits up to byte 16,
// 5 from byte 17, ... 12 from byte 2,049. A decoder that takes the wrong split copies the wrong bytes.
TEST(Lznt1, DecodesChunksOfLiteralsBackReferencesAndStoredBytes) {
  const std::string d16 = distinct(16), d17 = distinct(17), d2048 = distinct(2048), d2049 = distinct(2049);
  const std::string stored(4096, 'x');
  struct Case {
    const char* what;
    std::vector<std::byte> in;
    std::string plain;  // the bytes the data stands for, before the zeros that fill the rest
  };
  const Case cases[] = {
      {"literals only, over two flag groups", compressed_chunk(literals("ABCDEFGHIJ")), "ABCDEFGHIJ"},
      {"overlapping copy of one byte", compressed_chunk(literals("a") + std::vector<Token>{Ref{0x0007}}),
       std::string(11, 'a')},
      // At byte 16: offset 16 in the top 4 bits, length 5 in the low 12.
      {"4-bit offset at byte 16", compressed_chunk(literals(d16) + std::vector<Token>{Ref{0xF002}}),
       d16 + d16.substr(0, 5)},
      // At byte 17: offset 17 in the top 5 bits, length 4 in the low 11.
      {"5-bit offset at byte 17", compressed_chunk(literals(d17) + std::vector<Token>{Ref{(16 << 11) | 1}}),
       d17 + d17.substr(0, 4)},
      // At byte 2,048: offset 2,048 in 11 bits, length 3 + 31 in the low 5.
      {"11-bit offset at byte 2,048",
       compressed_chunk(literals(d2048) + std::vector<Token>{Ref{(2047 << 5) | 31}}),
       d2048 + d2048.substr(0, 34)},
      // At byte 2,049: offset 2,049 in 12 bits, length 3 + 15 in the low 4.
      {"12-bit offset at byte 2,049",
       compressed_chunk(literals(d2049) + std::vector<Token>{Ref{(2048 << 4) | 15}}),
       d2049 + d2049.substr(0, 18)},
      {"stored chunk then a compressed one",
       raw({0xFF, 0x3F}) + text(stored) + compressed_chunk(literals("tail")), stored + "tail"},
      // A chunk that gives fewer than 4,096 bytes leaves zeros before the next chunk's bytes.
      {"short chunk then another", compressed_chunk(literals("one")) + compressed_chunk(literals("two")),
       "one" + std::string(4093, '\0') + "two"},
      {"zero header ends the data", compressed_chunk(literals("end")) + raw({0x00, 0x00, 0xFF, 0xFF, 0x12}),
       "end"},
      // The example of LZNT1 in Microsoft's description of the format: 59 bytes for 142.
      {"published example",
       raw({0x38, 0xb0, 0x88, 0x46, 0x23, 0x20, 0x00, 0x20, 0x47, 0x20, 0x41, 0x00, 0x10, 0xa2, 0x47,
            0x01, 0xa0, 0x45, 0x20, 0x44, 0x00, 0x08, 0x45, 0x01, 0x50, 0x79, 0x00, 0xc0, 0x45, 0x20,
            0x05, 0x24, 0x13, 0x88, 0x05, 0xb4, 0x02, 0x4a, 0x44, 0xef, 0x03, 0x58, 0x02, 0x8c, 0x09,
            0x16, 0x01, 0x48, 0x45, 0x00, 0xbe, 0x00, 0x9e, 0x00, 0x04, 0x01, 0x18, 0x90, 0x00}),
       std::string(
           "F# F# G A A G F# E D D E F# F# E E F# F# G A A G F# E D D E F# E D D E E F# D E F# G F# D "
           "E F# G F# E D E A F# F# G A A G F# E D D E F# E D D") +
           std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> out(2 * kLznt1ChunkBytes, std::byte{0x5A});
    const auto got = lznt1_decompress(c.in, out);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.plain.size()) << c.what;
    std::string expected = c.plain;
    expected.resize(out.size(), '\0');
    const std::string got_bytes(reinterpret_cast<const char*>(out.data()), out.size());
    const size_t wrong = static_cast<size_t>(
        std::mismatch(got_bytes.begin(), got_bytes.end(), expected.begin()).first - got_bytes.begin());
    EXPECT_EQ(wrong, out.size()) << c.what << ": the first wrong byte";
  }
}

TEST(Lznt1, DataThatDoesNotDecodeIsRefused) {
  const std::vector<std::byte> good = compressed_chunk(literals("abcdef"));
  std::vector<std::byte> unsigned_header = good;
  unsigned_header[1] = std::byte{0x80};  // signature 0
  std::vector<std::byte> truncated = good;
  truncated.pop_back();
  std::vector<std::byte> cut_word = compressed_chunk(literals("ab") + std::vector<Token>{Ref{0x0001}});
  cut_word[0] = static_cast<std::byte>(std::to_integer<uint8_t>(cut_word[0]) - 1);  // one byte of the word
  cut_word.pop_back();
  struct Case {
    const char* what;
    std::vector<std::byte> in;
    size_t room = 2 * kLznt1ChunkBytes;
  };
  const Case cases[] = {
      {"header without signature 3", unsigned_header},
      {"chunk running past the data", truncated},
      {"back-reference word cut short", cut_word},
      {"back-reference before any byte", compressed_chunk({Ref{0x0000}})},
      {"back-reference before the chunk",
       compressed_chunk(literals("abc") + std::vector<Token>{Ref{0x3000}})},
      {"chunk giving more than 4,096 bytes",
       compressed_chunk(literals("a") + std::vector<Token>{Ref{0x0FFF}, Ref{0x0FFF}})},
      {"stored chunk longer than the room", raw({0xFF, 0x3F}) + text(std::string(4096, 'x')), 100},
      {"compressed chunk longer than the room", compressed_chunk(literals(distinct(20))), 10},
      {"second chunk with a damaged header", good + raw({0x05, 0x90}) + text("abcdef")},
  };
  for (const Case& c : cases) {
    std::vector<std::byte> out(c.room);
    EXPECT_FALSE(lznt1_decompress(c.in, out)) << c.what;
  }
  // More chunks than the room holds: the data ends where the room does.
  std::vector<std::byte> out(kLznt1ChunkBytes);
  EXPECT_EQ(lznt1_decompress(good + good, out), 6u);
}

}  // namespace
}  // namespace velmora
