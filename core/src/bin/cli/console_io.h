// Printing and asking on the console: every line is UTF-8; questions read one line each.
#pragma once

#include <string>
#include <string_view>

namespace velmora::cli {

void print(std::string_view text);
// The text and a line feed.
void print_line(std::string_view text);
// An error or warning line: "  ! " and the text, with its control characters replaced (printable()).
void print_error(std::string_view text);

// Prints "  <label> > " and reads one line. The line as read (line feed included); the empty text after a
// read error or for bytes that are not UTF-8. At the end of input, and after three read errors in a row,
// it prints a line feed and ends the process with status 0.
std::string prompt(std::string_view label);

// prompt() with its answer trimmed.
std::string ask(std::string_view label);

}  // namespace velmora::cli
