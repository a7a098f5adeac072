// Reading a call's arguments: each argument is taken from the call's JSON object by its key and converted to
// its type; a missing key or a value that does not convert becomes the argument error the call is rejected
// with, in the words of the JSON reader.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "index/query.h"
#include "records/records.h"
#include "recover/imaging.h"
#include "recover/media_build.h"
#include "recover/restore_job.h"
#include "util/expected.h"

namespace velmora::app {

// The whole text a call is rejected with when one of its arguments cannot be read.
struct ArgError {
  std::string text;
};

// A converted value, or the reason it does not convert ("invalid type: null, expected a string").
template <class T>
using Read = Expected<T, std::string>;

// How a value that does not convert is named in a reason: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);

Read<bool> read_bool(const nlohmann::json& v);
Read<uint8_t> read_u8(const nlohmann::json& v);
Read<uint32_t> read_u32(const nlohmann::json& v);
Read<uint64_t> read_u64(const nlohmann::json& v);
Read<std::string> read_string(const nlohmann::json& v);
Read<std::vector<std::string>> read_string_list(const nlohmann::json& v);
Read<std::vector<uint64_t>> read_u64_list(const nlohmann::json& v);

// The records: from an object by their keys (unknown keys ignored, optional keys defaulted) or from an array
// of their values in declaration order.
Read<Query> read_query(const nlohmann::json& v);
Read<ScanTarget> read_scan_target(const nlohmann::json& v);
Read<ScanMode> read_scan_mode(const nlohmann::json& v);
Read<ScanOptions> read_scan_options(const nlohmann::json& v);
Read<RecoverOptions> read_recover_options(const nlohmann::json& v);
Read<ImageOptions> read_image_options(const nlohmann::json& v);
Read<RescueMediaRequest> read_media_request(const nlohmann::json& v);

// The arguments of one call to `command`.
class CallArgs {
 public:
  CallArgs(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // Every argument is required; a key of the object that no argument names is never looked at.
  template <class T>
  Expected<T, ArgError> get(std::string_view key, Read<T> (*read)(const nlohmann::json&)) const {
    const nlohmann::json* value = find(key);
    // A missing argument is told as it is; only a value that does not convert names its key and command.
    if (value == nullptr) return Unexpected<ArgError>{ArgError{missing_key_reason(key)}};
    Read<T> r = read(*value);
    if (!r) return Unexpected<ArgError>{error(key, std::move(r).error())};
    return std::move(r).value();
  }

  std::string_view command() const { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string missing_key_reason(std::string_view key) const;
  ArgError error(std::string_view key, std::string reason) const;

  std::string_view command_;
  const nlohmann::json& args_;
};

}  // namespace velmora::app
