/*
 * Converts the JSON arguments of a command into typed values, or into a text saying why they do
 * not fit. Small readers check the type and range of single values; option records are described
 * by static tables whose entries pair a key with such a reader, and one generic routine walks a
 * table against an object or an array. The first failure ends a read, and its text is handed up
 * unchanged through lists and records. `CallArgs` looks up an argument by key and words the
 * messages that name the command. Nothing is remembered between calls.
 */
#include "commands/arg_reader.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <span>

namespace velmora::app {

using nlohmann::json;

namespace {

// Wraps a text as a failure, so the same return works in readers of different value types.
Unexpected<std::string> reason(std::string text) { return {std::move(text)}; }

// The shortest text that reads back as `d`, in the form the JSON reader prints floating-point numbers: a
// whole number keeps ".0", exponents from 16 up and below -5 are written as "1e20", "1.5e-7".
std::string float_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision, `to_chars` writes the fewest digits that read back as the same value:
  // 1500 gives "1.5e+03". Only the digits and the exponent are taken from it; the layout is
  // rebuilt below.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp10 = 0;
  // `from_chars` accepts a minus sign but not a plus, so a "+" is stepped over first.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // The value is 0.digits x 10^point.
  const int point = exp10 + 1;
  const int length = static_cast<int>(digits.size());
  // `out` may already hold the minus sign, so negative zero prints as "-0.0".
  if (digits == "0") return out + "0.0";
  // Whole numbers: 1500 has digits "15" and point 4, so two zeros are added for "1500.0". The
  // limit of 16 lets 1e15 print in full, while 1e16 has point 17 and takes the exponent form.
  if (point >= length && point <= 16) {
    out += digits;
    out.append(static_cast<size_t>(point - length), '0');
    out += ".0";
  } else if (point > 0 && point <= 16) {
    // The point falls inside the digits: 12.5 has digits "125" and point 2.
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  } else if (point > -5 && point <= 0) {
    // Small fractions: 0.00015 has point -3, so three zeros go between "0." and "15". 1e-6 has
    // point -5 and falls to the exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else {
    out += digits.substr(0, 1);
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // Undoes the shift made for `point`, giving back the original exponent without a plus sign or
    // leading zeros.
    out += std::to_string(point - 1);
  }
  return out;
}

// A text quoted and escaped the way the JSON reader shows it in a reason.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that the bytes of multi-byte UTF-8 characters, 0x80 and up, do not pass for
  // control characters; they are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char esc[12];
          std::snprintf(esc, sizeof esc, "\\u{%x}", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

Unexpected<std::string> invalid_type(const json& v, std::string_view expected) {
  return reason("invalid type: " + describe_json_value(v) + ", expected " + std::string(expected));
}

std::string invalid_length(size_t n, std::string_view expected) {
  return "invalid length " + std::to_string(n) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
  if (names.size() == 1) return "`" + std::string(names[0]) + "`";
  if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
  return out;
}

Read<uint64_t> read_unsigned(const json& v, uint64_t max, std::string_view expected) {
  // Tested first because `is_number_integer` is also true for unsigned numbers; read as int64_t, a
  // value above that type's maximum would turn negative. Floating-point numbers match neither
  // branch, so 3.0 is refused as a wrong type.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > max)
      return reason("invalid value: integer `" + std::to_string(u) + "`, expected " + std::string(expected));
    return u;
  }
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    // The sign is tested before the cast: -1 cast to uint64_t is the largest value and would pass
    // when `max` is that same value.
    if (i < 0 || static_cast<uint64_t>(i) > max)
      return reason("invalid value: integer `" + std::to_string(i) + "`, expected " + std::string(expected));
    return static_cast<uint64_t>(i);
  }
  return invalid_type(v, expected);
}

template <class E>
struct Variant {
  std::string_view name;
  E value;
};

template <class E, size_t N>
Read<E> read_variant(const json& v, const std::array<Variant<E>, N>& variants) {
  if (!v.is_string()) return invalid_type(v, "variant identifier");
  const std::string& text = v.get_ref<const std::string&>();
  std::array<std::string_view, N> names;
  for (size_t i = 0; i < N; ++i) {
    if (variants[i].name == text) return variants[i].value;
    names[i] = variants[i].name;
  }
  return reason("unknown variant `" + text + "`, expected " + one_of(names));
}

// One key of a record: its name, whether it must be given, and how its value is read into the record.
template <class S>
struct Field {
  std::string_view name;
  bool required;
  // Returns nothing on success and the reason on failure. As a plain function pointer it can hold
  // no state, so whatever a reader needs has to be fixed at compile time.
  std::optional<std::string> (*read)(const json& v, S& into);
};

// Reads a member with a reader of its own type.
template <class S, class T, T S::*member, Read<T> (*read)(const json&)>
std::optional<std::string> member_reader(const json& v, S& into) {
  // Member and reader are template arguments, so each pairing becomes a function of its own that
  // fits `Field::read`. On failure the record's member is left untouched.
  Read<T> r = read(v);
  if (!r) return std::move(r).error();
  into.*member = std::move(r).value();
  return std::nullopt;
}

// A record from an object (keys visited in the object's order, the first failure decides, then the first
// missing required key in declaration order) or from an array of its values in declaration order.
template <class S, size_t N>
Read<S> read_record(const json& v, std::string_view shape, const std::array<Field<S>, N>& fields, S record) {
  // `record` comes in holding the defaults, and a key that is not given leaves its member as it
  // was.
  if (v.is_object()) {
    std::array<bool, N> seen{};
    // nlohmann::json keeps an object's keys sorted, so of two bad values the one whose key sorts
    // first is reported, whatever the order in the text. A key that matches no field is passed
    // over without an error.
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < N; ++i) {
        if (fields[i].name != it.key()) continue;
        if (auto bad = fields[i].read(it.value(), record)) return reason(std::move(*bad));
        seen[i] = true;
        break;
      }
    }
    // Reached only when all the given values were read, so a bad value is reported ahead of a
    // missing key.
    for (size_t i = 0; i < N; ++i)
      if (fields[i].required && !seen[i]) return reason(missing_field(fields[i].name));
    return record;
  }
  if (v.is_array()) {
    const size_t n = v.size();
    for (size_t i = 0; i < N; ++i) {
      // A short array is accepted as long as only optional fields are cut off. For
      // `RecoverOptions`, ids and destination suffice; with ids alone the reason is "invalid
      // length 1, expected struct RecoverOptions with 5 elements".
      if (i >= n) {
        if (fields[i].required)
          return reason(invalid_length(n, std::string(shape) + " with " + std::to_string(N) + " elements"));
        continue;
      }
      if (auto bad = fields[i].read(v[i], record)) return reason(std::move(*bad));
    }
    // Surplus elements are counted last, so a bad value among the first N is reported before the
    // excess length.
    if (n > N) return reason(invalid_length(n, "fewer elements in array"));
    return record;
  }
  return invalid_type(v, shape);
}

Read<CollisionPolicy> read_collision(const json& v) {
  static constexpr std::array<Variant<CollisionPolicy>, 3> kPolicies = {
      {{"rename", CollisionPolicy::Rename},
       {"skip", CollisionPolicy::Skip},
       {"overwrite", CollisionPolicy::Overwrite}}};
  return read_variant(v, kPolicies);
}

// A text that may be null (null reads as the empty text).
Read<std::string> read_optional_string(const json& v) {
  if (v.is_null()) return std::string();
  return read_string(v);
}

}  // namespace

// Scalars are shown with their value, but arrays and objects only by kind, so a reason does not
// repeat a whole structure. Signed and unsigned integers read alike.
std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case json::value_t::string:
      return "string " + debug_quoted(v.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "unknown";
  }
}

Read<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Read<uint8_t> read_u8(const json& v) {
  auto r = read_unsigned(v, std::numeric_limits<uint8_t>::max(), "u8");
  if (!r) return reason(std::move(r).error());
  // Cannot lose bits: `read_unsigned` has already refused anything above 255.
  return static_cast<uint8_t>(*r);
}

Read<uint32_t> read_u32(const json& v) {
  auto r = read_unsigned(v, std::numeric_limits<uint32_t>::max(), "u32");
  if (!r) return reason(std::move(r).error());
  return static_cast<uint32_t>(*r);
}

Read<uint64_t> read_u64(const json& v) {
  return read_unsigned(v, std::numeric_limits<uint64_t>::max(), "u64");
}

Read<std::string> read_string(const json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Read<std::vector<std::string>> read_string_list(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  // One bad element fails the whole list, and the reason describes that element without giving its
  // position.
  for (const auto& e : v) {
    auto r = read_string(e);
    if (!r) return reason(std::move(r).error());
    out.push_back(std::move(r).value());
  }
  return out;
}

Read<std::vector<uint64_t>> read_u64_list(const json& v) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<uint64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = read_u64(e);
    if (!r) return reason(std::move(r).error());
    out.push_back(*r);
  }
  return out;
}

Read<Query> read_query(const json& v) {
  // No key is required, so "{}" and "[]" both give the default query. The order of the entries is
  // also the order of the array form, so moving or inserting one changes how arrays are read.
  static const std::array<Field<Query>, 12> kFields = {{
      {"keyword", false, member_reader<Query, std::string, &Query::keyword, read_string>},
      {"categories", false,
       member_reader<Query, std::vector<std::string>, &Query::categories, read_string_list>},
      {"deletedOnly", false, member_reader<Query, bool, &Query::deletedOnly, read_bool>},
      {"restorableOnly", false, member_reader<Query, bool, &Query::restorableOnly, read_bool>},
      {"pathPrefix", false, member_reader<Query, std::string, &Query::pathPrefix, read_string>},
      {"minSize", false, member_reader<Query, uint64_t, &Query::minSize, read_u64>},
      {"maxSize", false, member_reader<Query, uint64_t, &Query::maxSize, read_u64>},
      {"minConfidence", false, member_reader<Query, uint8_t, &Query::minConfidence, read_u8>},
      {"sortBy", false, member_reader<Query, std::string, &Query::sortBy, read_string>},
      {"sortDesc", false, member_reader<Query, bool, &Query::sortDesc, read_bool>},
      {"offset", false, member_reader<Query, uint64_t, &Query::offset, read_u64>},
      {"limit", false, member_reader<Query, uint64_t, &Query::limit, read_u64>},
  }};
  return read_record(v, "struct Query", kFields, Query{});
}

// Written out by hand and not as a field table, because the tag decides which other key is needed
// and what type it has. {"kind":"volume","letter":"E"} gives a `VolumeTarget` and
// {"kind":"physical","index":1} a `PhysicalTarget`. The letter may be any text here.
Read<ScanTarget> read_scan_target(const json& v) {
  static constexpr std::string_view kExpected = "internally tagged enum ScanTarget";
  enum class Kind { Volume, Physical };
  static constexpr std::array<Variant<Kind>, 2> kKinds = {
      {{"volume", Kind::Volume}, {"physical", Kind::Physical}}};
  if (v.is_object()) {
    auto tag = v.find("kind");
    if (tag == v.end()) return reason(missing_field("kind"));
    auto kind = read_variant(*tag, kKinds);
    if (!kind) return reason(std::move(kind).error());
    // Only the key belonging to the chosen kind is looked up; an "index" beside a volume is
    // ignored.
    const char* key = *kind == Kind::Volume ? "letter" : "index";
    auto value = v.find(key);
    if (value == v.end()) return reason(missing_field(key));
    if (*kind == Kind::Volume) {
      auto letter = read_string(*value);
      if (!letter) return reason(std::move(letter).error());
      return ScanTarget{VolumeTarget{std::move(letter).value()}};
    }
    auto index = read_u32(*value);
    if (!index) return reason(std::move(index).error());
    return ScanTarget{PhysicalTarget{*index}};
  }
  if (v.is_array()) {
    // The tag first, then the variant's one value.
    if (v.empty()) return reason(invalid_length(0, kExpected));
    auto kind = read_variant(v[0], kKinds);
    if (!kind) return reason(std::move(kind).error());
    const std::string variant = *kind == Kind::Volume ? "ScanTarget::Volume" : "ScanTarget::Physical";
    // These lengths leave out the tag: ["volume"] is reported as length 0 and ["volume","E","x"]
    // as length 2.
    if (v.size() < 2) return reason(invalid_length(0, "struct variant " + variant + " with 1 element"));
    if (v.size() > 2) return reason(invalid_length(v.size() - 1, "1 element in sequence"));
    if (*kind == Kind::Volume) {
      auto letter = read_string(v[1]);
      if (!letter) return reason(std::move(letter).error());
      return ScanTarget{VolumeTarget{std::move(letter).value()}};
    }
    auto index = read_u32(v[1]);
    if (!index) return reason(std::move(index).error());
    return ScanTarget{PhysicalTarget{*index}};
  }
  return invalid_type(v, kExpected);
}

Read<ScanMode> read_scan_mode(const json& v) {
  static constexpr std::array<Variant<ScanMode>, 3> kModes = {
      {{"quick", ScanMode::Quick}, {"deep", ScanMode::Deep}, {"both", ScanMode::Both}}};
  return read_variant(v, kModes);
}

Read<ScanOptions> read_scan_options(const json& v) {
  // The target may itself take either form, so [["volume","E"],"quick"] is a complete set of
  // options.
  static const std::array<Field<ScanOptions>, 5> kFields = {{
      {"target", true, member_reader<ScanOptions, ScanTarget, &ScanOptions::target, read_scan_target>},
      {"mode", true, member_reader<ScanOptions, ScanMode, &ScanOptions::mode, read_scan_mode>},
      {"categories", false,
       member_reader<ScanOptions, std::vector<std::string>, &ScanOptions::categories, read_string_list>},
      {"chunkSize", false, member_reader<ScanOptions, uint64_t, &ScanOptions::chunk_size, read_u64>},
      {"throttle", false, member_reader<ScanOptions, bool, &ScanOptions::throttle, read_bool>},
  }};
  return read_record(v, "struct ScanOptions", kFields, ScanOptions{});
}

Read<RecoverOptions> read_recover_options(const json& v) {
  static const std::array<Field<RecoverOptions>, 5> kFields = {{
      {"ids", true,
       member_reader<RecoverOptions, std::vector<uint64_t>, &RecoverOptions::ids, read_u64_list>},
      {"destination", true,
       member_reader<RecoverOptions, std::string, &RecoverOptions::destination, read_string>},
      {"preserveStructure", false,
       member_reader<RecoverOptions, bool, &RecoverOptions::preserve_structure, read_bool>},
      {"collision", false,
       member_reader<RecoverOptions, CollisionPolicy, &RecoverOptions::collision, read_collision>},
      {"minConfidence", false,
       member_reader<RecoverOptions, uint8_t, &RecoverOptions::min_confidence, read_u8>},
  }};
  // Values for the optional keys when they are absent: folders are kept, a clash of names is
  // solved by renaming, and no record is held back for low confidence.
  RecoverOptions defaults;
  defaults.preserve_structure = true;
  defaults.collision = CollisionPolicy::Rename;
  defaults.min_confidence = 0;
  return read_record(v, "struct RecoverOptions", kFields, std::move(defaults));
}

Read<ImageOptions> read_image_options(const json& v) {
  static const std::array<Field<ImageOptions>, 6> kFields = {{
      {"diskIndex", true, member_reader<ImageOptions, uint32_t, &ImageOptions::disk_index, read_u32>},
      {"output", true, member_reader<ImageOptions, std::string, &ImageOptions::output, read_string>},
      {"startOffset", false, member_reader<ImageOptions, uint64_t, &ImageOptions::start_offset, read_u64>},
      {"length", false, member_reader<ImageOptions, uint64_t, &ImageOptions::length, read_u64>},
      {"chunkSize", false, member_reader<ImageOptions, uint64_t, &ImageOptions::chunk_size, read_u64>},
      {"retries", false, member_reader<ImageOptions, uint32_t, &ImageOptions::retries, read_u32>},
  }};
  ImageOptions defaults;
  // Used only if the key is absent; an explicit 0 overwrites it and stays 0.
  defaults.retries = 2;
  return read_record(v, "struct ImageOptions", kFields, std::move(defaults));
}

Read<RescueMediaRequest> read_media_request(const json& v) {
  // A null "targetLabel" reads as the empty text, whereas a null "diskIndex" fails as not being a
  // u32.
  static const std::array<Field<RescueMediaRequest>, 2> kFields = {{
      {"diskIndex", true,
       member_reader<RescueMediaRequest, uint32_t, &RescueMediaRequest::disk_index, read_u32>},
      {"targetLabel", false,
       member_reader<RescueMediaRequest, std::string, &RescueMediaRequest::target_label,
                     read_optional_string>},
  }};
  return read_record(v, "struct RescueMediaRequest", kFields, RescueMediaRequest{});
}

// Null means that the arguments are not an object or lack the key. A key given as JSON null yields
// a pointer to that null value, so callers have to treat the two cases apart. The pointer leads
// into `args_` and must not outlive it.
const json* CallArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string CallArgs::missing_key_reason(std::string_view key) const {
  return "command " + std::string(command_) + " missing required key " + std::string(key);
}

// Puts the key and command in front of a reader's reason: "invalid args `options` for command
// `scan`: missing field `mode`".
ArgError CallArgs::error(std::string_view key, std::string why) const {
  return ArgError{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) +
                  "`: " + why};
}

}  // namespace velmora::app
