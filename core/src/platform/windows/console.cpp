// The console on Windows: UTF-8 code pages, wide console reads and writes when a stream is a console (the
// byte interfaces of old consoles mangle multi-byte UTF-8), plain byte reads and writes when it is
// redirected.
#include <windows.h>

#include <string>

#include "platform/console.h"
#include "platform/windows/wide_text.h"

namespace velmora::platform {

using windows::utf16_to_utf8;
using windows::utf8_to_utf16;

namespace {

constexpr UINT kUtf8CodePage = 65001;
constexpr wchar_t kCtrlZ = 0x1A;

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

std::string& pending_input() {
  static std::string buffer;
  return buffer;
}

LineRead read_console_line(HANDLE in, std::string& line) {
  std::u16string units;
  for (;;) {
    wchar_t buf[512];
    DWORD got = 0;
    if (!ReadConsoleW(in, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr)) return LineRead::Error;
    if (got == 0) return units.empty() ? LineRead::End : LineRead::Line;
    units.append(reinterpret_cast<const char16_t*>(buf), got);
    if (units.back() == u'\n') break;
  }
  // Ctrl+Z at the start of a line is the console's end of input.
  if (!units.empty() && units.front() == kCtrlZ) return LineRead::End;
  line = utf16_to_utf8(units);
  return LineRead::Line;
}

LineRead read_byte_line(HANDLE in, std::string& line) {
  std::string& pending = pending_input();
  for (;;) {
    const size_t lf = pending.find('\n');
    if (lf != std::string::npos) {
      line.assign(pending, 0, lf + 1);
      pending.erase(0, lf + 1);
      return LineRead::Line;
    }
    char buf[4096];
    DWORD got = 0;
    const BOOL ok = ReadFile(in, buf, sizeof buf, &got, nullptr);
    // A closed pipe reports ERROR_BROKEN_PIPE: the writer has gone, which is the end of input.
    if (!ok && GetLastError() != ERROR_BROKEN_PIPE) {
      pending.clear();
      return LineRead::Error;
    }
    if (got == 0) {
      if (pending.empty()) return LineRead::End;
      line.swap(pending);
      pending.clear();
      return LineRead::Line;
    }
    pending.append(buf, got);
  }
}

}  // namespace

void set_console_utf8() {
  SetConsoleOutputCP(kUtf8CodePage);
  SetConsoleCP(kUtf8CodePage);
}

bool stdout_is_terminal() { return is_console(GetStdHandle(STD_OUTPUT_HANDLE)); }

std::optional<unsigned> terminal_columns() {
  // The screen buffer's width is where a line wraps, whatever part of it the window shows.
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (!is_console(out) || !GetConsoleScreenBufferInfo(out, &info) || info.dwSize.X <= 0) return std::nullopt;
  return static_cast<unsigned>(info.dwSize.X);
}

LineRead read_input_line(std::string& line) {
  line.clear();
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return LineRead::End;
  return is_console(in) ? read_console_line(in, line) : read_byte_line(in, line);
}

void write_output(std::string_view text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE || text.empty()) return;
  if (is_console(out)) {
    const std::u16string units = utf8_to_utf16(text);
    const auto* p = reinterpret_cast<const wchar_t*>(units.data());
    size_t left = units.size();
    while (left > 0) {
      DWORD wrote = 0;
      const DWORD n = static_cast<DWORD>(left > 16384 ? 16384 : left);
      if (!WriteConsoleW(out, p, n, &wrote, nullptr) || wrote == 0) return;
      p += wrote;
      left -= wrote;
    }
    return;
  }
  while (!text.empty()) {
    DWORD wrote = 0;
    const DWORD n = static_cast<DWORD>(text.size() > (1u << 20) ? (1u << 20) : text.size());
    if (!WriteFile(out, text.data(), n, &wrote, nullptr) || wrote == 0) return;
    text.remove_prefix(wrote);
  }
}

void rewrite_terminal_line(std::string_view text) {
  std::string line = "\r";
  line += text;
  write_output(line);
  // Old consoles take no escape sequences: the rest of the row is overwritten with blanks in place.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!is_console(out) || !GetConsoleScreenBufferInfo(out, &info)) return;
  if (info.dwCursorPosition.X >= info.dwSize.X) return;
  const auto rest = static_cast<DWORD>(info.dwSize.X - info.dwCursorPosition.X);
  DWORD written = 0;
  FillConsoleOutputCharacterW(out, L' ', rest, info.dwCursorPosition, &written);
  FillConsoleOutputAttribute(out, info.wAttributes, rest, info.dwCursorPosition, &written);
}

void discard_typed_input() {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (is_console(in)) FlushConsoleInputBuffer(in);
}

struct KeyWatch::Saved {};

KeyWatch::KeyWatch() { active_ = is_console(GetStdHandle(STD_INPUT_HANDLE)); }

KeyWatch::~KeyWatch() = default;

std::optional<char32_t> KeyWatch::poll() {
  if (!active_) return std::nullopt;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD waiting = 0;
  while (GetNumberOfConsoleInputEvents(in, &waiting) && waiting > 0) {
    INPUT_RECORD record{};
    DWORD got = 0;
    if (!ReadConsoleInputW(in, &record, 1, &got) || got == 0) return std::nullopt;
    if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) continue;
    if (record.Event.KeyEvent.wVirtualKeyCode == VK_ESCAPE) return U'\x1b';
    const wchar_t c = record.Event.KeyEvent.uChar.UnicodeChar;
    if (c != 0) return static_cast<char32_t>(c);
  }
  return std::nullopt;
}

}  // namespace velmora::platform
