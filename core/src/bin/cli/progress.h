// One progress line of a running job: redrawn in place on a terminal; in a log or a pipe, a plain line
// only when the phase changes or a few seconds have passed, so the output stays readable.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace velmora::cli {

class ProgressLine {
 public:
  explicit ProgressLine(bool terminal);
  // `key` changes with the phase of the job: a change always shows the new line.
  void show(std::string_view text, int key, bool last);
  // Ends the line on a terminal (the logged lines are complete already).
  void finish();

 private:
  bool terminal_;
  bool shown_ = false;
  int last_key_ = 0;
  std::string last_text_;
  std::chrono::steady_clock::time_point last_time_{};
};

// The line as drawn on a terminal `columns` wide: a line that wrapped could not be redrawn in place, so
// one wider than the terminal loses its closing blanks (the rest of the row is erased anyway) and then
// whatever still does not fit, ended with "…". The last column stays free: some consoles wrap on writing it.
std::string fit_terminal_line(std::string_view text, std::optional<unsigned> columns);

// Whether the progress is drawn for a terminal: the console's output is one.
bool progress_on_terminal();

// The progress loops look at the job this often.
inline constexpr std::chrono::milliseconds kProgressInterval{250};

// Waits out one progress interval, looking at the keys typed meanwhile; true as soon as a stop key (q, Q or
// Esc) comes, so that the stop is asked and shown at once.
bool wait_or_stop_key(platform::KeyWatch& keys);

}  // namespace velmora::cli
