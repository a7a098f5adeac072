// Stand-in for the command layer's dispatcher with the same interface, answering a handful of commands,
// so that the window and its page tests can be built before the real command library is merged.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/app_state.h"

namespace velmora::app {

struct ShellHost {
  std::function<void(int status)> request_exit;  // asks the event loop to end the program
  std::vector<std::string> start_arguments;      // the process's arguments, the program's own path first
};

// reply(ok, json): ok true resolves the page's call with `json` (a JSON text; "null" for no result);
// ok false rejects it with `json`: a JSON string for argument errors, or {"code":..,"message":..} for a
// failure inside a command. Called exactly once, on any thread.
using Reply = std::function<void(bool ok, std::string json)>;

class Dispatcher {
 public:
  Dispatcher(std::shared_ptr<AppState> state, ShellHost host);
  // False: not a command; the reply is then never called.
  bool dispatch(std::string_view name, const nlohmann::json& args, Reply reply);

 private:
  std::shared_ptr<AppState> state_;
  ShellHost host_;
};

}  // namespace velmora::app
