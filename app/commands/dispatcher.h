// The one door through which the page reaches the program: a call names one of the 31 commands and carries
// a JSON object of arguments; the dispatcher runs the command in the call (the quick ones: polls, cancels,
// flags) or as a task on its pool of workers, and answers the call exactly once.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.h"

namespace velmora::app {

struct ShellHost {
  std::function<void(int status)> request_exit;  // asks the event loop to end the program
  std::vector<std::string> start_arguments;      // the process's arguments, the program's own path first
};

// reply(ok, json): ok true resolves the page's call with `json` (a JSON text; "null" for no result);
// ok false rejects it with `json`: a JSON string for the shell's own errors (argument errors), or an
// ErrorObject {"code":..,"message":..} for a failure inside a command. Called exactly once, on any thread.
using Reply = std::function<void(bool ok, std::string json)>;

class TaskPool;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, ShellHost host);
  // Waits for the tasks already started, so that every call taken is answered.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Takes the call when `name` is one of the 31 commands (and then answers it exactly once through
  // `reply`); returns false and never calls `reply` for any other name (the shell then answers
  // "Command {} not found").
  bool dispatch(std::string_view name, const nlohmann::json& args, Reply reply);

 private:
  std::shared_ptr<AppState> state_;
  ShellHost host_;
  // Declared last: destroyed first, so its workers end before the state they use.
  std::unique_ptr<TaskPool> pool_;
};

}  // namespace velmora::app
