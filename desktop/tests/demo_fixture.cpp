#include "demo_fixture.h"

#include <array>
#include <cstdio>
#include <fstream>

#include "file_list_model.h"
#include "list_models.h"

namespace velmora::desktop::test {

json slow_disk() {
  json faults = json::array();
  for (int mib = 1; mib < 64; ++mib) faults.push_back({{"lba", mib * 2048}, {"count", 1}, {"delay_ms", 500}});
  return faults;
}

std::string blank_image(const std::filesystem::path& p, uintmax_t bytes) {
  std::ofstream(p, std::ios::binary).close();
  std::filesystem::resize_file(p, bytes);
  return p.string();
}

std::string nvme_log(const std::filesystem::path& p, const std::map<std::string, uint64_t>& fields) {
  std::array<unsigned char, 512> page{};
  const auto put = [&](const char* key, size_t offset, size_t bytes) {
    const auto it = fields.find(key);
    const uint64_t value = it == fields.end() ? 0 : it->second;
    for (size_t i = 0; i < bytes; ++i) page[offset + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  put("critical_warning", 0, 1);
  put("temperature_k", 1, 2);
  put("available_spare", 3, 1);
  put("spare_threshold", 4, 1);
  put("percentage_used", 5, 1);
  put("data_units_written", 48, 8);
  put("power_cycles", 112, 8);
  put("power_on_hours", 128, 8);
  put("unsafe_shutdowns", 144, 8);
  put("media_errors", 160, 8);
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(page.data()), page.size());
  return p.string();
}

std::filesystem::path screenshot_path(const std::string& name) {
  const std::filesystem::path folder = VELMORA_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  return folder / name;
}

std::map<std::string, std::string> xvfb_session(const std::filesystem::path& program,
                                                const std::filesystem::path& machine,
                                                const std::filesystem::path& shot, bool rescue,
                                                const std::string& steps, const std::string& probes,
                                                int seconds) {
  velmora::test::TempDir work;
  std::string steps_file;
  if (!steps.empty()) {
    steps_file = (work / "steps.txt").string();
    std::ofstream(steps_file) << steps;
  }
  using velmora::test::shell_quote;
  const std::filesystem::path script =
      velmora::test::source_dir() / "desktop" / "tests" / "tools" / "xvfb_session.sh";
  const std::string command = "timeout " + std::to_string(seconds) + " bash " + shell_quote(script.string()) +
                              " " + shell_quote(program.string()) + " " + shell_quote(machine.string()) +
                              " " + shell_quote(shot.string()) + " " + (rescue ? "1" : "0") + " " +
                              shell_quote(steps_file) + " " + shell_quote(probes);
  const auto [out, status] = velmora::test::run_output(command);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  std::map<std::string, std::string> values;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    const size_t eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] += line.substr(eq + 1);
  }
  return values;
}

void DemoDesktop::SetUp() {
  no_rescue_ = std::make_unique<EnvScope>("VELMORA_RESCUE_DESKTOP", std::nullopt);
  no_root_ = std::make_unique<EnvScope>("SystemRoot", std::nullopt);
  machine_ = demo_machine(restore_folder());
  use_machine();
  disk_bytes_ = velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img");
}

void DemoDesktop::TearDown() {
  EXPECT_TRUE(velmora::test::file_contents(velmora::test::demo_machine() / "disk0.img") == disk_bytes_)
      << "the scanned disk changed";
}

void DemoDesktop::use_machine() {
  scope_.reset();
  scope_ = std::make_unique<velmora::test::MachineScope>(write_machine(dir_.path(), machine_));
}

void DemoDesktop::use_volume_image(const std::filesystem::path& image, const std::string& model) {
  machine_["disks"][0]["image"] = image.string();
  machine_["disks"][0].erase("smart");
  machine_["disks"][0]["model"] = model;
  machine_["volumes"][0] = json{{"letter", "C"}, {"disk", 0}, {"offset", 0}};
  use_machine();
}

std::unique_ptr<Harness> DemoDesktop::start(bool rescue, DesktopHooks hooks) {
  return std::make_unique<Harness>(rescue, std::move(hooks));
}

void DemoDesktop::scan(Harness& h, const char* source, int mode) {
  h.raise("select_source", QString::fromUtf8(source));
  h.set("scan_mode", mode);
  h.raise("begin_scan");
  ASSERT_EQ(h.integer("current_page"), 1) << h.last_toast();
  ASSERT_TRUE(h.wait_scan_end()) << "the scan did not end";
}

int DemoDesktop::id_of(Harness& h, const std::string& name) {
  for (const QVariantMap& r : h.rows("file_rows"))
    if (utf8(r.value("name").toString()) == name) return r.value("id").toInt();
  return -1;
}

}  // namespace velmora::desktop::test
