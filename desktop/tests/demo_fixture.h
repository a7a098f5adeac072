// A test over the demo machine (one disk with the NTFS volume C:, a folder volume E: to restore into),
// which checks at its end that nothing the desktop did reached the scanned disk.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "harness.h"
#include "test_support.h"

namespace velmora::desktop::test {

// Sets or removes an environment variable for the lifetime of the object.
class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value);
  ~EnvScope();
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Faults for the demo disk that slow every read of each MiB down, so that a deep scan runs for seconds: long
// enough to be paused, stopped or found running.
json slow_disk();

class DemoDesktop : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Changes the machine before the test's window starts; call `use_machine` again after changing it.
  void use_machine();
  std::unique_ptr<Harness> start(bool rescue = false, DesktopHooks hooks = {});
  // Starts a scan of `source` ("volume:C:", "physical:0") in `mode` through the window, as the source page
  // does, and waits until the poll has handled its end.
  void scan(Harness& h, const char* source, int mode);
  // The row id of the first listed file with this name, or -1.
  int id_of(Harness& h, const std::string& name);
  std::filesystem::path restore_folder() const { return dir_ / "e"; }

  velmora::test::TempDir dir_;
  json machine_;
  std::unique_ptr<velmora::test::MachineScope> scope_;
  std::unique_ptr<EnvScope> no_rescue_, no_root_;
  std::string disk_bytes_;  // the scanned disk as it was before the test
};

}  // namespace velmora::desktop::test
