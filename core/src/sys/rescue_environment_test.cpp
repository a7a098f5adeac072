// The rescue-environment test over machine descriptions whose Windows folder lies on X: or C:.
#include "sys/rescue_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "test_support.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

using test::EnvScope;

// A machine whose Windows folder is `drive`:\Windows, with or without wpeutil.exe in its System32.
fs::path machine(const test::TempDir& dir, char drive, bool with_wpeutil) {
  const fs::path windows = dir / "windows";
  fs::create_directories(windows / "System32");
  if (with_wpeutil) std::ofstream(windows / "System32" / "wpeutil.exe") << "stand-in";
  const fs::path path = dir / "machine.json";
  std::ofstream(path) << R"({"disks": [], "volumes": [], "system": {"windows_folder": ")" << windows.string()
                      << R"(", "system_drive": ")" << drive << R"("}})";
  return path;
}

TEST(RescueEnvironment, TheVariableDecidesWheneverItIsSet) {
  test::TempDir dir;
  test::MachineScope scope(machine(dir, 'X', true));
  EnvScope root("SystemRoot", "X:\\Windows");
  struct Case {
    std::optional<std::string> value;
    bool rescue;
  } cases[] = {
      {"1", true}, {"0", false}, {"true", false}, {" 1", false}, {"1 ", false}, {"", false}, {"11", false},
  };
  for (const auto& c : cases) {
    EnvScope forced("VELMORA_RESCUE_DESKTOP", c.value);
    EXPECT_EQ(is_rescue_environment(), c.rescue) << "'" << *c.value << "'";
  }
}

TEST(RescueEnvironment, WithoutTheVariableASystemRootOnXWithWpeutilDecides) {
  EnvScope forced("VELMORA_RESCUE_DESKTOP", std::nullopt);
  struct Case {
    char drive;
    bool wpeutil;
    std::optional<std::string> system_root;
    bool rescue;
  } cases[] = {
      {'X', true, "X:\\Windows", true},
      {'X', true, "x:\\windows", true},
      {'X', false, "X:\\Windows", false},
      {'C', true, "C:\\Windows", false},
      {'X', true, std::nullopt, false},
      {'X', true, "X", false},
      {'X', true, "", false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    test::MachineScope scope(machine(dir, c.drive, c.wpeutil));
    EnvScope root("SystemRoot", c.system_root);
    EXPECT_EQ(is_rescue_environment(), c.rescue)
        << c.drive << " wpeutil " << c.wpeutil << " SystemRoot " << c.system_root.value_or("(unset)");
  }
}

// Nothing is remembered: the answer follows the variable from one call to the next.
TEST(RescueEnvironment, AskedAfreshOnEveryCall) {
  test::TempDir dir;
  test::MachineScope scope(machine(dir, 'C', false));
  EnvScope root("SystemRoot", std::nullopt);
  {
    EnvScope forced("VELMORA_RESCUE_DESKTOP", "1");
    EXPECT_TRUE(is_rescue_environment());
  }
  EnvScope forced("VELMORA_RESCUE_DESKTOP", std::nullopt);
  EXPECT_FALSE(is_rescue_environment());
}

}  // namespace
}  // namespace velmora
