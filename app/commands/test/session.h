// Test helpers for the command layer: a session that calls the dispatcher the way the shell does and waits
// for each answer with a deadline, and machine descriptions built from the demo machine.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_state.h"
#include "commands/dispatcher.h"

namespace velmora::app::test {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Response {
  bool taken = false;     // the dispatcher took the name
  bool answered = false;  // an answer came before the deadline
  bool ok = false;
  std::string text;

  // The answer parsed with its keys in the order written.
  ojson value() const;
  // The message of an error object, or the text of a rejection that is a plain JSON string.
  std::string message() const;
  // The code of an error object; -1 when the answer is none.
  int64_t code() const;
};

class Session {
 public:
  explicit Session(std::vector<std::string> start_arguments = {"velmora"});
  // Ends the dispatcher (which waits for its tasks) and checks that every call taken was answered once.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Response call(std::string_view name, const json& args = json::object(),
                std::chrono::milliseconds deadline = std::chrono::milliseconds(120000));
  // Starts a call and gives its answer later.
  std::future<Response> start(std::string_view name, const json& args = json::object());
  // Calls `name` until `done` holds for its answer, or fails at the deadline; the last answer.
  ojson poll(std::string_view name, const std::function<bool(const ojson&)>& done,
             std::chrono::milliseconds deadline = std::chrono::milliseconds(180000));

  AppState& state() { return *state_; }
  Dispatcher& dispatcher() { return *dispatcher_; }
  int exit_requests() const { return exits_.load(); }
  int last_exit_status() const { return exit_status_.load(); }

 private:
  std::shared_ptr<AppState> state_;
  std::atomic<int> exits_{0};
  std::atomic<int> exit_status_{-1};
  std::unique_ptr<Dispatcher> dispatcher_;
  std::mutex counters_lock_;
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<int>>>> counters_;
};

// The keys of an object in the order written.
std::vector<std::string> keys(const ojson& object);

// The demo machine's description with every path made absolute, and E: a folder volume at `restore_folder`.
json demo_machine_description(const std::filesystem::path& restore_folder);
// Writes a description into `dir` as machine.json and returns its path.
std::filesystem::path write_machine(const std::filesystem::path& dir, const json& description);

std::string sha256_of(std::string_view bytes);
// The bytes of a file written under a Windows path of a folder volume.
std::string windows_file(const std::string& windows_path);

}  // namespace velmora::app::test
