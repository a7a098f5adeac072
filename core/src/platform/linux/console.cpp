// The console on Linux: terminals speak UTF-8, so only the streams themselves are handled here.
#include "platform/console.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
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

std::optional<unsigned> terminal_columns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return std::nullopt;
  return size.ws_col;
}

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

struct KeyWatch::Saved {
  termios mode{};
  struct sigaction interrupt {};
  struct sigaction terminate {};
};

namespace {

// The terminal's mode before a watch changed it, put back by a signal that ends the program meanwhile
// (Ctrl+C), so that the shell it returns to echoes again.
termios g_saved_mode{};

void put_back_and_end(int sig) {
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_mode);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

KeyWatch::KeyWatch() {
  if (::isatty(STDIN_FILENO) != 1) return;
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return;
  saved_ = new Saved{mode, {}, {}};
  g_saved_mode = mode;
  struct sigaction end {};
  end.sa_handler = put_back_and_end;
  sigemptyset(&end.sa_mask);
  (void)::sigaction(SIGINT, &end, &saved_->interrupt);
  (void)::sigaction(SIGTERM, &end, &saved_->terminate);
  // Keys one at a time and unechoed; the interrupt key still sends its signal.
  mode.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  mode.c_cc[VMIN] = 0;
  mode.c_cc[VTIME] = 0;
  active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &mode) == 0;
}

KeyWatch::~KeyWatch() {
  if (saved_ == nullptr) return;
  (void)::tcsetattr(STDIN_FILENO, TCSANOW, &saved_->mode);
  (void)::sigaction(SIGINT, &saved_->interrupt, nullptr);
  (void)::sigaction(SIGTERM, &saved_->terminate, nullptr);
  delete saved_;
}

std::optional<char32_t> KeyWatch::poll() {
  if (!active_) return std::nullopt;
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) return std::nullopt;
  // What one key sends arrives together: a lone escape byte is the Esc key, one followed by more is a
  // sequence of another key.
  char buf[64];
  const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  if (buf[0] == '\x1b') return n == 1 ? std::optional<char32_t>(U'\x1b') : std::nullopt;
  return static_cast<char32_t>(static_cast<unsigned char>(buf[0]));
}

}  // namespace velmora::platform
