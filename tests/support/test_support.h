// Helpers shared by the test programs: where the sources and generated fixtures are, temporary folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

// The repository's root folder.
std::filesystem::path source_dir();
// Folder of the fixtures made by tests/fixtures/make-fixtures (inside the build folder).
std::filesystem::path fixture_dir();
// Whether a disk-image tool (sfdisk, sgdisk, mkfs.fat, mkntfs) can be run. They belong to the Linux build
// machine: on Linux a missing tool fails the test rather than hiding a missing install step.
bool have_tool(const char* name);
// ImageMagick's convert program, or nullptr when it is not installed.
const char* imagemagick_convert();
// The whole contents of a file, read as bytes; empty when it cannot be read.
// The first bytes of a JPEG through its first scan header (a JFIF segment with the application marker
// `app`, a baseline frame of one component, the scan header), which confirm it as one, then a segment after
// which the bytes are no JPEG's: the file's size is left to its footer or cap.
std::string jpeg_head(char app = '\xE0');

std::string file_contents(const std::filesystem::path& p);
// The demo machine (an MBR disk with one NTFS volume C: of real JPEG, PNG, PDF, ZIP and text files, some
// deleted, and a folder volume E:), built once per test program by its own script into the fixture folder.
const std::filesystem::path& demo_machine();
// A real file of the carve-sample generator (tests/fixtures/make_carve_samples.py): the signature row's
// extension it was made for, its path under the generator's folder, and its bytes.
struct CarveSample {
  std::string format;
  std::string path;
  std::string bytes;
};
// The generator's files in `dir`, made with the further arguments `args` (or kept from a run with the same
// ones), as its manifest lists them; empty when it could not run within `seconds`.
std::vector<CarveSample> carve_samples(const std::filesystem::path& dir, const std::string& args,
                                       int seconds);
// A fresh empty folder, removed when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets or removes an environment variable of the test process, the same way on Linux and Windows (mingw
// has no setenv).
void set_environment(const std::string& name, const std::string& value);
void unset_environment(const std::string& name);

// Environment variables, on both systems.
void set_env(const char* name, const std::string& value);
void unset_env(const char* name);

// Sets (or, given none, removes) an environment variable for the lifetime of the object, and puts back what
// it was after.
class EnvScope {
 public:
  EnvScope(const char* name, const std::optional<std::string>& value);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Shell commands (sh -c) for the tools that make images and fixtures.
// `s` as one shell word, whatever it holds.
std::string shell_quote(const std::string& s);
// Runs `command`; its exit status: 0 when it ended well, -1 when it could not be run or was ended by a
// signal.
int run_shell(const std::string& command);
// Runs `command` with its output and errors thrown away; true when it exited with 0.
bool run_quiet(const std::string& command);
// Runs `command` and keeps what it wrote to its standard output.
struct ShellOutput {
  std::string out;
  int status = -1;  // as run_shell gives it
};
ShellOutput run_output(const std::string& command);

// A loop device over an image file for the lifetime of the object (Linux, as root); `path()` is empty when
// the machine cannot give one, and the test then skips what needs it.
class LoopDevice {
 public:
  explicit LoopDevice(const std::filesystem::path& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// An NTFS image or device mounted through ntfs-3g (FUSE) at `point` for the lifetime of the object, with
// extra mount options ("noatime"); `ok()` tells whether the mount succeeded.
class NtfsMount {
 public:
  NtfsMount(const std::string& source, const std::filesystem::path& point, const std::string& options = "");
  ~NtfsMount();
  NtfsMount(const NtfsMount&) = delete;
  NtfsMount& operator=(const NtfsMount&) = delete;
  bool ok() const { return ok_; }
  const std::filesystem::path& point() const { return point_; }

 private:
  std::filesystem::path point_;
  bool ok_ = false;
};

// Sets VELMORA_MACHINE to `description` for the lifetime of the object and restores the old value after.
class MachineScope {
 public:
  explicit MachineScope(const std::filesystem::path& description)
      : variable_("VELMORA_MACHINE", description.string()) {}

 private:
  EnvScope variable_;
};

}  // namespace velmora::test
