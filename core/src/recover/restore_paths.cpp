/*
 * Turns the folder and name recorded for a lost file into a path Windows accepts, then settles
 * what happens when that path is taken. Text is decoded to scalar values, cleaned one component at
 * a time and joined below the destination. A collision is handled in two stages: choose_target
 * asks whether names are free, and create_target makes the file and copes with names taken in the
 * meantime. The TargetChoice passed between them carries the original path and the next number to
 * try, so the search resumes where it stopped.
 */
#include "recover/restore_paths.h"

#include <vector>

#include "util/utf.h"

namespace velmora {
namespace {

// Counted in scalar values, not bytes: 200 Chinese characters of three bytes each make a 600-byte
// component.
constexpr size_t kMaxComponentChars = 200;
constexpr size_t kLongestKeptExtension = 32;  // characters, the dot included

// UTF-8 to scalar values; every byte that does not begin a well-formed sequence becomes U+FFFD.
std::vector<char32_t> decode(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // A length of 0 marks a malformed sequence; stepping one byte then keeps the loop moving and
    // lets decoding pick up again at the next good character.
    const size_t n = decode_utf8(s, i, cp);
    out.push_back(n == 0 ? kReplacementChar : cp);
    i += n == 0 ? 1 : n;
  }
  return out;
}

std::string encode_all(const std::vector<char32_t>& cps) {
  std::string out;
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

// Both slashes are in the list, so a cleaned component can't split into two when it is joined to a
// path.
bool forbidden(char32_t c) {
  switch (c) {
    case '"':
    case '*':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '\\':
    case '|':
      return true;
    default:
      // A character that draws nothing would give the restored file a name that reads as another one.
      return c < 0x20 || is_invisible_format_char(c);
  }
}

std::string_view last_component(std::string_view path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

std::string join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && out.back() != '\\' && out.back() != '/') out += '\\';
  out += name;
  return out;
}

// Only these two codes send create_target on to another name or to a skip; every other error ends
// the attempt.
bool already_there(uint32_t code) {
  return code == platform::win::kFileExists || code == platform::win::kAlreadyExists;
}

}  // namespace

// Only ASCII letters are folded to upper case, so the bytes of a superscript digit reach the
// comparison unchanged. "nul .txt" gives the stem "nul ", then "nul", then "NUL", and matches.
bool is_reserved_device_name(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (const std::string_view n : {"CON", "PRN", "AUX", "NUL"})
    if (stem == n) return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
  const std::string_view digit = std::string_view(stem).substr(3);
  // A superscript digit takes two bytes in UTF-8, so it is compared as a string. "COM10" also
  // leaves two bytes, "10", which match none of the three.
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" ||
         digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

std::string sanitize_path_component(std::string_view text) {
  std::vector<char32_t> cps = decode(text);
  // The order matters: trimming comes before the device check, so "nul. " is first cut to "nul"
  // and then becomes "_nul".
  for (char32_t& c : cps)
    if (forbidden(c)) c = '_';
  while (!cps.empty() && (cps.back() == ' ' || cps.back() == '.')) cps.pop_back();
  if (!cps.empty() && is_reserved_device_name(encode_all(cps))) cps.insert(cps.begin(), '_');
  // "." and ".." have been trimmed to nothing by now, so they end up here as an ordinary name and
  // can't lead to a parent folder.
  if (cps.empty()) return "unnamed";
  if (cps.size() > kMaxComponentChars) {
    // The cut keeps a short extension, so that a long name still opens with its program.
    size_t dot = cps.size();
    while (dot > 0 && cps[dot - 1] != '.') --dot;
    // Here dot is one past the last dot's index, 0 without a dot and 1 when the only one leads the
    // name; neither counts as an extension. For 250 letters and ".docx", dot is 251 and ext is 255
    // - 250 = 5, so 195 letters and the extension remain.
    const size_t ext = dot > 1 ? cps.size() - (dot - 1) : 0;
    if (ext > 0 && ext <= kLongestKeptExtension) {
      // Copied before the resize, which destroys these elements.
      std::vector<char32_t> tail(cps.end() - static_cast<std::ptrdiff_t>(ext), cps.end());
      cps.resize(kMaxComponentChars - ext);
      cps.insert(cps.end(), tail.begin(), tail.end());
    } else {
      cps.resize(kMaxComponentChars);
    }
  }
  return encode_all(cps);
}

std::string restore_destination_path(std::string_view destination, std::string_view directory,
                                     std::string_view name, bool preserve_structure) {
  std::string path(destination);
  if (preserve_structure && !directory.empty()) {
    size_t i = 0;
    for (;;) {
      // Splits at backslashes only; a forward slash stays in its piece and becomes an underscore.
      // An empty piece, from a doubled or trailing backslash, is kept as a folder called
      // "unnamed".
      const size_t j = directory.find('\\', i);
      const std::string_view piece =
          directory.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      path = join(path, platform::fit_name(sanitize_path_component(piece)));
      if (j == std::string_view::npos) break;
      i = j + 1;
    }
  }
  return join(path, platform::fit_name(sanitize_path_component(name)));
}

std::string rename_candidate(std::string_view path, uint32_t n) {
  const std::string last = encode_all(decode(last_component(path)));
  std::string stem = last, ext;
  const size_t dot = last.find_last_of('.');
  // A dot at the start is no extension: ".profile" becomes ".profile (2)", not " (2).profile".
  if (dot != std::string::npos && dot != 0 && last != "..") {
    stem = last.substr(0, dot);
    ext = last.substr(dot);
  }
  if (last.empty()) stem = "file";
  // The number and extension are passed apart from the stem, so that shortening takes characters
  // from the stem and the number survives.
  const std::string name = platform::fit_name(stem, " (" + std::to_string(n) + ")" + ext);
  const size_t cut = path.find_last_of('\\');
  return (cut == std::string_view::npos ? std::string() : std::string(path.substr(0, cut + 1))) + name;
}

// The result is a view into the caller's text and must not outlive it. For "E:\a.txt" it is "E:",
// without the backslash.
std::string_view parent_folder(std::string_view path) {
  const size_t cut = path.find_last_of('\\');
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut);
}

ExistsFn system_exists() {
  return [](std::string_view p) { return platform::path_exists(p); };
}

CreateFn system_create() {
  return [](std::string_view p, bool exclusive) {
    return platform::open_file(
        p, platform::FileAccess::Write,
        exclusive ? platform::FileCreate::CreateNew : platform::FileCreate::CreateAlways);
  };
}

// The answer can be out of date as soon as it is returned, so it reserves nothing. When the path
// itself is free, next_number stays at 2 for create_target to start from.
TargetChoice choose_target(const std::string& path, CollisionPolicy policy, const ExistsFn& exists) {
  TargetChoice c;
  c.original = path;
  c.path = path;
  if (policy == CollisionPolicy::Overwrite || !exists(path)) return c;
  if (policy == CollisionPolicy::Skip) {
    c.kind = TargetChoice::Kind::Skip;
    return c;
  }
  // Candidates are built from the original path each time, which gives "photo (3).jpg" and not
  // "photo (2) (3).jpg".
  for (uint32_t n = kFirstRenameNumber; n <= kLastRenameNumber; ++n) {
    std::string candidate = rename_candidate(path, n);
    if (!exists(candidate)) {
      c.path = std::move(candidate);
      c.next_number = n + 1;
      return c;
    }
  }
  c.kind = TargetChoice::Kind::NoFreeName;
  return c;
}

// The kind of the choice is not looked at here, so the caller has to deal with Skip and NoFreeName
// first. The loop ends because each lost name uses up a number and the numbers stop at 9999.
OpenedTarget create_target(const TargetChoice& choice, CollisionPolicy policy, const ExistsFn& exists,
                           const CreateFn& create) {
  OpenedTarget t;
  const bool exclusive = policy != CollisionPolicy::Overwrite;
  std::string path = choice.path;
  uint32_t n = choice.next_number;
  for (;;) {
    auto file = create(path, exclusive);
    if (file) {
      t.kind = OpenedTarget::Kind::Opened;
      t.file = std::move(*file);
      t.path = std::move(path);
      return t;
    }
    if (!exclusive || !already_there(file.error())) {
      t.kind = OpenedTarget::Kind::Failed;
      t.code = file.error();
      t.path = std::move(path);
      return t;
    }
    if (policy == CollisionPolicy::Skip) {
      t.kind = OpenedTarget::Kind::Skip;
      return t;
    }
    // Someone took the name since it was checked: go on with the next free candidate.
    path.clear();
    while (path.empty() && n <= kLastRenameNumber) {
      // The number advances whether the candidate is seen to be taken here or lost at the
      // creation, so no name is tried twice.
      std::string candidate = rename_candidate(choice.original, n++);
      if (!exists(candidate)) path = std::move(candidate);
    }
    if (path.empty()) {
      t.kind = OpenedTarget::Kind::NoFreeName;
      return t;
    }
  }
}

}  // namespace velmora
