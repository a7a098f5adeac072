#include "demo_fixture.h"

#include "file_list_model.h"
#include "list_models.h"

namespace velmora::desktop::test {

EnvScope::EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    velmora::test::set_env(name, *value);
  else
    velmora::test::unset_env(name);
}

EnvScope::~EnvScope() {
  if (old_)
    velmora::test::set_env(name_, *old_);
  else
    velmora::test::unset_env(name_);
}

json slow_disk() {
  json faults = json::array();
  for (int mib = 1; mib < 64; ++mib) faults.push_back({{"lba", mib * 2048}, {"count", 1}, {"delay_ms", 500}});
  return faults;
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
