/*
 * Shows a job's progress and waits between two looks at it. On a terminal each call redraws the
 * line; elsewhere show() compares the text with the line logged last and prints only when one is
 * due.
 */
#include "bin/cli/progress.h"

#include <algorithm>
#include <thread>

#include "bin/cli/console_io.h"
#include "bin/cli/text.h"
#include "platform/console.h"

namespace velmora::cli {
namespace {

constexpr auto kLogInterval = std::chrono::seconds(5);

std::string without_trailing_spaces(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == ' ') --end;
  return std::string(text.substr(0, end));
}

}  // namespace

ProgressLine::ProgressLine(bool terminal) : terminal_(terminal) {}

void ProgressLine::show(std::string_view text, int key, bool last) {
  if (terminal_) {
    // The phase field counts characters, not columns, so a new line can be narrower than the one before.
    platform::rewrite_terminal_line(fit_terminal_line(text, platform::terminal_columns()));
    shown_ = true;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  const std::string plain = without_trailing_spaces(text);
  // With an unchanged key, a new text 2 seconds after the last line is held back, and one after 5
  // seconds is printed. The closing line skips the wait but is not repeated if already logged.
  const bool due = !shown_ || key != last_key_ || (last && plain != last_text_) ||
                   (now - last_time_ >= kLogInterval && plain != last_text_);
  if (!due) return;
  print_line(plain);
  shown_ = true;
  last_key_ = key;
  last_text_ = plain;
  last_time_ = now;
}

void ProgressLine::finish() {
  if (terminal_) print("\n");
}

std::string fit_terminal_line(std::string_view text, std::optional<unsigned> columns) {
  // An unknown width leaves the text whole; a width below 2 would leave no room, or wrap at 0.
  if (!columns || *columns < 2) return std::string(text);
  const uint64_t room = *columns - 1;
  if (display_width(text) <= room) return std::string(text);
  const std::string bare = without_trailing_spaces(text);
  return display_width(bare) <= room ? bare : fit_width(bare, room);
}

bool progress_on_terminal() { return platform::stdout_is_terminal(); }

bool wait_or_stop_key(platform::KeyWatch& keys) {
  constexpr auto kStep = std::chrono::milliseconds(25);
  const auto until = std::chrono::steady_clock::now() + kProgressInterval;
  for (;;) {
    // Takes every key waiting, so other keys typed earlier do not delay a stop key.
    while (const auto key = keys.poll())
      if (*key == U'q' || *key == U'Q' || *key == U'\x1b') return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    // Sleeps in short steps to notice a key soon, the last one cut to the time remaining.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(kStep, until - now));
  }
}

}  // namespace velmora::cli
