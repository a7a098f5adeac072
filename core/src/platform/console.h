// The text console of the console program: UTF-8 code pages, whether output goes to a terminal, and
// line input and text output as UTF-8 bytes whatever the standard streams are attached to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

// Sets the console's output and then its input code page to UTF-8 (65001); failures are ignored and the
// second call is made even when the first fails. Nothing to do where the terminal speaks UTF-8 already.
void set_console_utf8();

// Whether standard output is an interactive terminal (not a file or a pipe).
bool stdout_is_terminal();

enum class LineRead { Line, End, Error };

// How many columns the terminal on standard output has, when it says so.
std::optional<unsigned> terminal_columns();

// Reads one line of standard input into `line`: its bytes up to and including the line feed (the last line
// of the input may lack one). End: the input ended before any byte; Error: the read failed.
LineRead read_input_line(std::string& line);

// Writes the UTF-8 text to standard output at once (no buffering in between).
void write_output(std::string_view text);

// Rewrites the terminal line the cursor is on: back to its start, the text, then the rest of the line
// blanked, so that a shorter text (or keys echoed after the last one) leaves nothing behind. Only for a
// terminal: elsewhere it writes a carriage return and the text.
void rewrite_terminal_line(std::string_view text);

// Drops what was typed on the terminal and not read yet, so that keys pressed while a long job ran do not
// answer the next question. Input from a file or a pipe is kept whole: it is the answers, in order.
void discard_typed_input();

// Single keys typed on the terminal while a job runs, read without waiting and without echo, so that a key
// can stop the job. Only a terminal is read: input from a file or a pipe holds the answers to the questions
// that follow and is left whole. The interrupt key keeps its meaning. The terminal is put back as it was when
// the watch ends.
class KeyWatch {
 public:
  KeyWatch();
  ~KeyWatch();
  KeyWatch(const KeyWatch&) = delete;
  KeyWatch& operator=(const KeyWatch&) = delete;

  // Whether keys can be read at all (standard input is a terminal).
  bool active() const { return active_; }
  // The next key typed, or nothing. Esc comes as U+001B; keys that send sequences (arrows, function keys)
  // give nothing.
  std::optional<char32_t> poll();

 private:
  bool active_ = false;
  struct Saved;
  Saved* saved_ = nullptr;
};

}  // namespace velmora::platform
