#include "bin/cli/console_io.h"

#include <cstdlib>

#include "bin/cli/text.h"
#include "platform/console.h"

namespace velmora::cli {

void print(std::string_view text) { platform::write_output(text); }

void print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  platform::write_output(line);
}

void print_error(std::string_view text) {
  // Error and warning lines carry core texts, which embed names and labels read from a disk.
  std::string line = "  ! ";
  line += printable(text);
  line += '\n';
  platform::write_output(line);
}

namespace {

// A read error counts as an empty answer; one that keeps coming back (standard input closed or unreadable)
// would make the menu spin for ever, so after this many in a row it counts as the end of input.
constexpr int kReadErrorsAsEnd = 3;

[[noreturn]] void end_of_input() {
  platform::write_output("\n");
  // The end of input ends the program wherever it is asked; a running job is never waiting here.
  std::_Exit(0);
}

}  // namespace

std::string prompt(std::string_view label) {
  static int errors_in_a_row = 0;
  std::string question = "  ";
  question += label;
  question += " > ";
  platform::write_output(question);
  std::string line;
  switch (platform::read_input_line(line)) {
    case platform::LineRead::End:
      end_of_input();
    case platform::LineRead::Error:
      if (++errors_in_a_row >= kReadErrorsAsEnd) end_of_input();
      return {};
    case platform::LineRead::Line:
      errors_in_a_row = 0;
      break;
  }
  if (!is_valid_utf8(line)) return {};
  return line;
}

std::string ask(std::string_view label) { return std::string(trim(prompt(label))); }

}  // namespace velmora::cli
