/*
 * Escapes byte strings for JSON and appends JSON tokens to one output string. Values, keys and
 * opening brackets first call separate(), which writes a comma if need_comma_ is set. The flag is
 * then set after a finished value or closing bracket and cleared after an opening bracket or a
 * key. Nesting is not tracked, so the caller must pair the brackets and call key() before a value
 * in an object.
 */
#include "commands/json_writer.h"

#include <charconv>
#include <cmath>

namespace velmora::app {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence at `s[i]`, or 0 when the bytes there are not one.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  // Reads a byte at once, so `i` must be below s.size().
  const unsigned char lead = b(i);
  const size_t left = s.size() - i;
  auto cont = [&](size_t k) { return (b(i + k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0. `left` is tested
  // before cont(), which keeps the reads inside the view.
  if (lead >= 0xC2 && lead <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && b(i + 1) < 0xA0) return 0;   // overlong
    if (lead == 0xED && b(i + 1) >= 0xA0) return 0;  // surrogate halves
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && b(i + 1) < 0x90) return 0;   // overlong
    if (lead == 0xF4 && b(i + 1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace

void append_json_escaped(std::string& out, std::string_view text) {
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > run) out.append(text.data() + run, end - run);
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      if (size_t n = utf8_sequence_length(text, i)) {
        i += n;
        continue;
      }
      flush(i);
      out.append("\xEF\xBF\xBD");
      // Skips one byte only, so the next is judged afresh: E6 96 'x' gives two replacement
      // characters and then x.
      run = ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++i;
  }
  flush(i);
}

std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
  return out;
}

JsonWriter& JsonWriter::begin_object() {
  separate();
  out_.push_back('{');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  out_.push_back('}');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  separate();
  out_.push_back('[');
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  out_.push_back(']');
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  out_.push_back('"');
  append_json_escaped(out_, k);
  out_.append("\":");
  // The value must follow the colon directly, without a comma.
  need_comma_ = false;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  separate();
  out_.append(v ? "true" : "false");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(uint64_t v) {
  separate();
  // The largest uint64_t has 20 digits, so the conversion always fits and its error code needs no
  // check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(int64_t v) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::number(double v) {
  // Must come before separate(): null() writes the comma itself, and a second one would break the
  // JSON.
  if (!std::isfinite(v)) return null();
  separate();
  char buf[32];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, at
  // most 24 characters. 100.0 comes out as "100" and gets ".0" below, while a text with an
  // exponent stays as it is.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  out_.append(s);
  // A whole number keeps a fraction, so that the value reads as the fractional number it is.
  if (s.find_first_of(".e") == std::string_view::npos) out_.append(".0");
  need_comma_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  separate();
  out_.push_back('"');
  append_json_escaped(out_, v);
  out_.push_back('"');
  need_comma_ = true;
  return *this;
}

}  // namespace velmora::app
