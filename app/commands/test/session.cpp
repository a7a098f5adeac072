/*
 * Drives the dispatcher from tests and checks that each call it takes is answered exactly once. A
 * call goes through start, which ties the dispatcher's callback to a future and an answer counter;
 * call waits on that future, and poll repeats call until a condition holds. The counters are kept
 * until the session ends, when they are compared with 1. The remaining helpers build a machine
 * description from the demo machine and read back files written under Windows paths.
 */
#include "session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "mft/ntfs_test_util.h"
#include "platform/machine.h"
#include "test_support.h"

namespace velmora::app::test {

namespace fs = std::filesystem;

// Parses without exceptions: text that is not JSON gives a discarded value, which message() and
// code() then treat as having no message and no code.
ojson Response::value() const { return ojson::parse(text, nullptr, false); }

std::string Response::message() const {
  const ojson v = value();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("message") && v["message"].is_string())
    return v["message"].get<std::string>();
  return "";
}

int64_t Response::code() const {
  const ojson v = value();
  if (v.is_object() && v.contains("code") && v["code"].is_number()) return v["code"].get<int64_t>();
  return -1;
}

Session::Session(std::vector<std::string> start_arguments) : state_(std::make_shared<AppState>()) {
  ShellHost host;
  host.start_arguments = std::move(start_arguments);
  host.request_exit = [this](int status) {
    // Stored before the counter goes up, so a test that sees the new count also sees its status.
    exit_status_.store(status);
    exits_.fetch_add(1);
  };
  dispatcher_ = std::make_unique<Dispatcher>(state_, std::move(host));
}

Session::~Session() {
  // Must come first: ending the dispatcher waits for its tasks, which may still answer and raise
  // the counters read below.
  dispatcher_.reset();
  std::lock_guard<std::mutex> g(counters_lock_);
  for (const auto& [name, count] : counters_)
    EXPECT_EQ(count->load(), 1) << name << " was answered that many times";
}

std::future<Response> Session::start(std::string_view name, const json& args) {
  // Shared with the callback, so an answer that comes after the caller gave up on the future still
  // has somewhere to go.
  auto promise = std::make_shared<std::promise<Response>>();
  auto count = std::make_shared<std::atomic<int>>(0);
  std::future<Response> answer = promise->get_future();
  const bool taken = dispatcher_->dispatch(name, args, [promise, count](bool ok, std::string text) {
    // Only the first answer reaches the promise; a second set_value would throw inside the
    // dispatcher's callback, so it is reported as a test failure instead.
    if (count->fetch_add(1) != 0) {
      ADD_FAILURE() << "a call was answered twice";
      return;
    }
    Response r;
    r.taken = true;
    r.answered = true;
    r.ok = ok;
    r.text = std::move(text);
    promise->set_value(std::move(r));
  });
  if (!taken) {
    EXPECT_EQ(count->load(), 0) << name << ": a call not taken was answered";
    Response r;
    // Fulfilled with an empty response, taken = false, so that waiting on a call nobody took
    // returns at once.
    promise->set_value(r);
  } else {
    std::lock_guard<std::mutex> g(counters_lock_);
    counters_.emplace_back(std::string(name), count);
  }
  return answer;
}

Response Session::call(std::string_view name, const json& args, std::chrono::milliseconds deadline) {
  std::future<Response> answer = start(name, args);
  // On a timeout the call is not cancelled; it may still finish later, and the destructor still
  // expects its one answer.
  if (answer.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer within " << deadline.count() << " ms";
    Response r;
    r.taken = true;
    return r;
  }
  return answer.get();
}

ojson Session::poll(std::string_view name, const std::function<bool(const ojson&)>& done,
                    std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  ojson last;
  for (;;) {
    Response r = call(name);
    EXPECT_TRUE(r.ok) << name << ": " << r.text;
    last = r.value();
    // An error answer ends the polling too, since `done` is meant for successful ones.
    if (!r.ok || done(last)) return last;
    // Checked only between calls, so `done` is tried at least once, and a slow call can overrun
    // this deadline by up to its own.
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << name << " did not reach its end within " << deadline.count() << " ms: " << r.text;
      return last;
    }
    std::this_thread::sleep_for(10ms);
  }
}

std::vector<std::string> keys(const ojson& object) {
  std::vector<std::string> out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

json demo_machine_description(const fs::path& restore_folder) {
  const fs::path demo = velmora::test::demo_machine();
  json m = json::parse(velmora::test::file_contents(demo / "machine.json"));
  // Image and health file paths are relative to the demo folder; made absolute, they still resolve
  // once the description is written to another folder.
  for (auto& d : m["disks"]) {
    d["image"] = (demo / d["image"].get<std::string>()).string();
    if (d.contains("smart"))
      for (auto& [k, v] : d["smart"].items()) v = (demo / v.get<std::string>()).string();
  }
  fs::create_directories(restore_folder);
  for (auto& v : m["volumes"])
    if (v["letter"] == "E") v["folder"] = restore_folder.string();
  return m;
}

fs::path write_machine(const fs::path& dir, const json& description) {
  const fs::path p = dir / "machine.json";
  // The temporary stream closes at the end of this statement, so the file is complete before its
  // path is returned.
  std::ofstream(p) << description.dump(2);
  return p;
}

std::string sha256_of(std::string_view bytes) { return ntfs_test::sha256_hex(bytes); }

std::string windows_file(const std::string& windows_path) {
  auto host = platform::host_path_for(windows_path);
  // A path that maps to no host file fails the test but not the process; the caller gets an empty
  // string.
  EXPECT_TRUE(host) << windows_path;
  return host ? velmora::test::file_contents(*host) : std::string();
}

}  // namespace velmora::app::test
