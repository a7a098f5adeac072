#include "ntfs_fixture.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "test_support.h"

namespace velmora::test {

std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

void wait_until_released(const std::filesystem::path& image) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (run_quiet("fuser -s " + shell_quote(image.string())) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

bool make_ntfs_image(const std::filesystem::path& image, const std::string& label, int mib,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     const std::filesystem::path& fill_point) {
  const std::string quoted = shell_quote(image.string());
  if (!run_quiet("truncate -s " + std::to_string(mib) + "M " + quoted + " && mkntfs -F -q -f -L " +
                 shell_quote(label) + " " + quoted))
    return false;
  {
    NtfsMount m(image.string(), fill_point);
    if (!m.ok()) return false;
    for (const auto& [path, bytes] : files) {
      const std::filesystem::path target = m.point() / path;
      std::error_code ec;
      std::filesystem::create_directories(target.parent_path(), ec);
      std::ofstream out(target, std::ios::binary);
      out << bytes;
      if (!out.flush()) return false;
    }
  }
  wait_until_released(image);
  return true;
}

namespace {

// The folder `name` of the fixture folder, made by the maker script when it is not made yet.
std::optional<std::filesystem::path> fuse_volume(const std::string& name, const std::string& script) {
  const std::filesystem::path out = fixture_dir() / name;
  const std::string maker = (source_dir() / "tests/fixtures" / script).string();
  if (!run_quiet(
          "(test -e /dev/fuse && PATH=\"$PATH:/usr/sbin:/sbin\" command -v mkntfs && command -v ntfs-3g)") ||
      run_shell("python3 " + shell_quote(maker) + " " + shell_quote(out.string()) + " >/dev/null") != 0)
    return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::filesystem::path> reused_clusters_volume() {
  return fuse_volume("reused-ntfs", "make_reused_ntfs.py");
}

std::optional<std::filesystem::path> other_writers_volumes() {
  return fuse_volume("other-writers-ntfs", "make_other_writers_ntfs.py");
}

}  // namespace velmora::test
