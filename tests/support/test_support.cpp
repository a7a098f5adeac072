/*
 * Gives tests their paths, temporary folders, environment changes, shell commands and mounts.
 * Commands are put together as text, with shell_quote around paths, and run_shell and run_output
 * turn the raw status into an exit code through exit_status. TempDir, EnvScope, LoopDevice and
 * NtfsMount do their work in the constructor and undo it in the destructor, the last two only if
 * the setup succeeded. Since they depend on one another by scope, a mount has to be declared after
 * the folder or device it uses.
 */
#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <process.h>
#define velmora_getpid _getpid
#else
#include <sys/wait.h>
#include <unistd.h>
#define velmora_getpid getpid
#endif

namespace velmora::test {

std::filesystem::path source_dir() { return VELMORA_SOURCE_DIR; }
std::filesystem::path fixture_dir() { return VELMORA_FIXTURE_DIR; }

bool have_tool(const char* /*name*/) {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

const char* imagemagick_convert() {
  for (const char* c : {"/usr/bin/convert-im6.q16", "/usr/bin/convert"})
    if (std::filesystem::exists(c)) return c;
  return nullptr;
}

std::string jpeg_head(char app) {
  using namespace std::string_literals;
  // The `s` suffix keeps the zero bytes: as plain C strings these literals would end at the first
  // one.
  return "\xFF\xD8\xFF"s + app + "\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00"s +
         "\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00"s +
         "\xFF\xDA\x00\x08\x01\x01\x00\x00\x3F\x00"s + "\xFF\xE0\x00\x02"s;
}

std::string file_contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // This iterator reads the raw buffer and skips no white space. A stream that did not open is at
  // its end at once, which gives the empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<CarveSample> carve_samples(const std::filesystem::path& dir, const std::string& args,
                                       int seconds) {
  std::vector<CarveSample> out;
  // `args` goes in unquoted so that the shell splits it into separate arguments. On running out of
  // time, timeout exits with a status other than 0, which leads to the empty list below.
  const std::string make = "timeout " + std::to_string(seconds) + " python3 '" +
                           (source_dir() / "tests/fixtures/make_carve_samples.py").string() + "' '" +
                           dir.string() + "' " + args + " >/dev/null";
  if (std::system(make.c_str()) != 0) return out;
  std::ifstream manifest(dir / "manifest.tsv");
  std::string line;
  while (std::getline(manifest, line)) {
    std::istringstream fields(line);
    CarveSample s;
    std::getline(fields, s.format, '\t');
    std::getline(fields, s.path, '\t');
    s.bytes = file_contents(dir / s.path);
    out.push_back(std::move(s));
  }
  return out;
}

const std::filesystem::path& demo_machine() {
  // The static's initialiser runs once, at the first call, so a failing script is reported in the
  // test that made that call; later callers get the same path without another run.
  static const std::filesystem::path dir = [] {
    std::filesystem::path out = fixture_dir() / "demo-machine";
    std::string cmd =
        "bash '" + (source_dir() / "demo/make-demo-machine").string() + "' '" + out.string() + "' >/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }();
  return dir;
}

TempDir::TempDir() {
  // The counter separates folders within this process and the process number separates programs
  // running side by side. The random part helps against leftovers of an earlier process that had
  // the same number.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // A name already taken is tried again under another, a bounded number of times: a folder that takes no
  // new entry would otherwise keep the test program trying for ever.
  constexpr int kAttempts = 100;
  std::error_code ec;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto p = base / ("velmora-test-" + std::to_string(velmora_getpid()) + "-" + std::to_string(counter++) +
                     "-" + std::to_string(rd() % 100000));
    ec.clear();
    // An existing folder gives false without an error, so only a folder made by this call is
    // accepted. The destructor can therefore delete everything under path_.
    if (std::filesystem::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder in " + base.string() + " (" +
                           std::to_string(kAttempts) +
                           " attempts): " + (ec ? ec.message() : std::string("every name tried was taken")));
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code is used because an exception leaving a destructor would end
  // the test program.
  std::filesystem::remove_all(path_, ec);
}

void set_env(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unset_env(const char* name) {
#ifdef _WIN32
  // On Windows, giving a variable an empty value removes it.
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

// name_ keeps the pointer and not a copy, so the name must outlive the object, as a string literal
// does. The old value is copied before the change, which may invalidate what getenv returned.
EnvScope::EnvScope(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    set_env(name, *value);
  else
    unset_env(name);
}

EnvScope::~EnvScope() {
  // An empty old_ means the variable did not exist, which differs from one that was set to an
  // empty string. Nested scopes for one name must end in reverse order to restore it properly.
  if (old_)
    set_env(name_, *old_);
  else
    unset_env(name_);
}

void set_environment(const std::string& name, const std::string& value) { set_env(name.c_str(), value); }
void unset_environment(const std::string& name) { unset_env(name.c_str()); }

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

namespace {
// The exit status in what std::system or pclose gave.
int exit_status(int raw) {
#ifdef _WIN32
  return raw;
#else
  // POSIX packs the exit code and the signal into one number; on Linux an exit with 3 arrives as
  // 768.
  return raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
}
}  // namespace

int run_shell(const std::string& command) { return exit_status(std::system(command.c_str())); }

// The redirection is appended as text and belongs to the last command of a list, so a caller who
// wants a whole list silenced puts it in parentheses.
bool run_quiet(const std::string& command) { return run_shell(command + " >/dev/null 2>&1") == 0; }

ShellOutput run_output(const std::string& command) {
  ShellOutput result;
#ifdef _WIN32
  FILE* p = ::_popen(command.c_str(), "r");
#else
  FILE* p = ::popen(command.c_str(), "r");
#endif
  if (!p) return result;
  char buf[4096];
  // The pipe is read to its end before it is closed, so a command with much output is not cut off.
  // Appending by count keeps zero bytes.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) result.out.append(buf, n);
#ifdef _WIN32
  result.status = exit_status(::_pclose(p));
#else
  result.status = exit_status(::pclose(p));
#endif
  return result;
}

LoopDevice::LoopDevice(const std::filesystem::path& image) {
#ifndef _WIN32
  // losetup prints the device it chose and a line break, which is stripped so that the path can be
  // used as it is. On failure nothing is printed and path_ stays empty.
  path_ = run_output("losetup -f --show " + shell_quote(image.string()) + " 2>/dev/null").out;
  while (!path_.empty() && (path_.back() == '\n' || path_.back() == ' ')) path_.pop_back();
#else
  (void)image;
#endif
}

LoopDevice::~LoopDevice() {
  if (!path_.empty()) run_quiet("losetup -d " + shell_quote(path_));
}

NtfsMount::NtfsMount(const std::string& source, const std::filesystem::path& point,
                     const std::string& options)
    : point_(point) {
  std::error_code ec;
  std::filesystem::create_directories(point, ec);
  // `options` is passed on unquoted: "noatime" gives ntfs-3g -o noatime, then source and point. A
  // mount folder that could not be created shows up here as a failed mount.
  ok_ = run_quiet("ntfs-3g " + (options.empty() ? "" : "-o " + options + " ") + shell_quote(source) + " " +
                  shell_quote(point.string()));
}

NtfsMount::~NtfsMount() {
  // Without the check, a failed mount could end with unmounting something else at that point.
  // fusermount is the second try, for a user who may not call umount.
  if (ok_)
    run_quiet("umount " + shell_quote(point_.string()) + " || fusermount -u " + shell_quote(point_.string()));
}

}  // namespace velmora::test
