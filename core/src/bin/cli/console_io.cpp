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
  std::string line = "  ! ";
  line += text;
  line += '\n';
  platform::write_output(line);
}

std::string prompt(std::string_view label) {
  std::string question = "  ";
  question += label;
  question += " > ";
  platform::write_output(question);
  std::string line;
  switch (platform::read_input_line(line)) {
    case platform::LineRead::End:
      platform::write_output("\n");
      // The end of input ends the program wherever it is asked; a running job is never waiting here.
      std::_Exit(0);
    case platform::LineRead::Error:
      return {};
    case platform::LineRead::Line:
      break;
  }
  if (!is_valid_utf8(line)) return {};
  return line;
}

std::string ask(std::string_view label) { return std::string(trim(prompt(label))); }

}  // namespace velmora::cli
