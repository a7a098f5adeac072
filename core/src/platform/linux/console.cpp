// The console on Linux: terminals speak UTF-8, so only the streams themselves are handled here.
#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velmora::platform {
namespace {

// Bytes read from standard input but not yet handed out; only the console's thread reads input.
std::string& pending_input() {
  static std::string buffer;
  return buffer;
}

}  // namespace

void set_console_utf8() {}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

LineRead read_input_line(std::string& line) {
  line.clear();
  std::string& pending = pending_input();
  for (;;) {
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      line.assign(pending, 0, lf + 1);
      pending.erase(0, lf + 1);
      return LineRead::Line;
    }
    char buf[4096];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      pending.clear();
      return LineRead::Error;
    }
    if (n == 0) {
      if (pending.empty()) return LineRead::End;
      line.swap(pending);
      pending.clear();
      return LineRead::Line;
    }
    pending.append(buf, static_cast<size_t>(n));
  }
}

void write_output(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or full output loses the rest; the menu goes on
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void rewrite_terminal_line(std::string_view text) {
  std::string out = "\r";
  out += text;
  // Erase in line, from the cursor to the end.
  out += "\x1b[K";
  write_output(out);
}

void discard_typed_input() {
  if (::isatty(STDIN_FILENO) != 1) return;
  // A terminal hands out one line per read, so what is buffered here was typed too.
  pending_input().clear();
  (void)::tcflush(STDIN_FILENO, TCIFLUSH);
}

}  // namespace velmora::platform
