// How a Windows command line is put together so that the child's C runtime (CommandLineToArgvW rules)
// splits it back into exactly the arguments given.
#include "platform/files.h"

namespace velmora::platform {

std::string quote_windows_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and the quote itself escaped.
      out.append(backslashes * 2 + 1, '\\');
      out.push_back('"');
    } else {
      out.append(backslashes, '\\');
      out.push_back(c);
    }
    backslashes = 0;
  }
  // Backslashes before the closing quote are doubled so that they do not escape it.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string windows_command_line(std::string_view program, std::span<const std::string> args) {
  // The program name is read up to the next quote without escapes; a path cannot hold a quote.
  std::string line = "\"";
  line.append(program);
  line.push_back('"');
  for (const std::string& a : args) {
    line.push_back(' ');
    line += quote_windows_argument(a);
  }
  return line;
}

}  // namespace velmora::platform
