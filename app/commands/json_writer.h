// JSON text written straight into one growing buffer: the answers of the commands are built this way, from
// the records themselves, without an intermediate document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::app {

class JsonWriter {
 public:
  explicit JsonWriter(size_t reserve = 256) { out_.reserve(reserve); }

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next value inside an object.
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& number(uint64_t v);
  JsonWriter& number(int64_t v);
  JsonWriter& number(uint32_t v) { return number(static_cast<uint64_t>(v)); }
  JsonWriter& number(uint8_t v) { return number(static_cast<uint64_t>(v)); }
  // A value that is not finite has no JSON form and is written as null.
  JsonWriter& number(double v);
  // Bytes that are not UTF-8 are written as U+FFFD, so that text read from a disk always gives valid JSON.
  JsonWriter& string(std::string_view v);

  template <class T>
  JsonWriter& optional(const std::optional<T>& v) {
    if (!v) return null();
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
      return string(*v);
    else if constexpr (std::is_same_v<T, bool>)
      return boolean(*v);
    else
      return number(*v);
  }

  // key(k) followed by the value.
  template <class T>
  JsonWriter& field(std::string_view k, const T& v) {
    key(k);
    if constexpr (std::is_same_v<T, bool>)
      return boolean(v);
    else if constexpr (std::is_convertible_v<const T&, std::string_view>)
      return string(v);
    else if constexpr (std::is_same_v<T, int32_t>)
      return number(static_cast<int64_t>(v));
    else
      return number(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate() {
    if (need_comma_) out_.push_back(',');
  }

  std::string out_;
  bool need_comma_ = false;
};

// `text` as a JSON string literal.
std::string json_string(std::string_view text);

// Appends `text` to `out` as the body of a JSON string (without the quotes).
void append_json_escaped(std::string& out, std::string_view text);

}  // namespace velmora::app
