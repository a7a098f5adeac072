// A test over the demo machine (one disk with the NTFS volume C:, a folder volume E: to restore into),
// which checks at its end that nothing the desktop did reached the scanned disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "harness.h"
#include "test_support.h"

namespace velmora::desktop::test {

using velmora::test::EnvScope;

// Faults for the demo disk that slow every read of each MiB down, so that a deep scan runs for seconds: long
// enough to be paused, stopped or found running.
json slow_disk();

// A disk image of `bytes` that reads as zeros and takes no room; its path.
std::string blank_image(const std::filesystem::path& p, uintmax_t bytes);
// A 512-byte NVMe health log page with these fields (named as in tests/fixtures/make_health_blocks.py:
// critical_warning, temperature_k, available_spare, spare_threshold, percentage_used, data_units_written,
// power_cycles, power_on_hours, unsafe_shutdowns, media_errors; a missing one is 0); its path.
std::string nvme_log(const std::filesystem::path& p, const std::map<std::string, uint64_t>& fields);

// Where a screenshot of the desktop's tests called `name` is kept: the build folder's
// desktop/tests/screenshots, made when missing, so that the pictures can be looked at after the run.
std::filesystem::path screenshot_path(const std::string& name);

// Runs `program` under a fresh Xvfb display on `machine` (in the rescue environment when `rescue`) through
// tools/xvfb_session.sh, driven by `steps` (its step lines, none when empty) and photographed into `shot`,
// with the colours of `probes` ("X,Y X,Y=COLOUR ...": the photograph waits until those given a colour show
// it); stopped after `seconds`. What the script reported, a key told more than once with its values one
// after the other (every "error" shows); the test fails when the script did not end well.
std::map<std::string, std::string> xvfb_session(const std::filesystem::path& program,
                                                const std::filesystem::path& machine,
                                                const std::filesystem::path& shot, bool rescue,
                                                const std::string& steps = "", const std::string& probes = "",
                                                int seconds = 240);

class DemoDesktop : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Changes the machine before the test's window starts; call `use_machine` again after changing it.
  void use_machine();
  // Makes disk 0 the whole-disk volume `image` (C:, named `model`, without health data) and uses the machine.
  void use_volume_image(const std::filesystem::path& image, const std::string& model);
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
