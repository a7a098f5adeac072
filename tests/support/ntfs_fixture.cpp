/*
 * Builds NTFS volumes with outside programs and reads them back by parsing the text that istat and
 * fls print. make_ntfs_image formats an image file, mounts it just long enough to write the files,
 * then waits until no process holds it. The ready-made volumes all go through made_volume, which
 * runs a Python script into a fixture folder and hands back that folder. Failure reaches the
 * caller as false, an empty optional or a map without entries, not as a test failure raised here.
 */
#include "ntfs_fixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <system_error>
#include <thread>

#include "test_support.h"

namespace velmora::test {

std::string pseudo_random_bytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  for (char& c : s) {
    // The unsigned product wraps modulo 2^32, which is well defined. The byte is taken from the
    // top because the low bits of such a generator repeat after short cycles. With seed 0 the
    // first state is 1013904223, so the first byte is 60.
    seed = seed * 1664525u + 1013904223u;
    c = static_cast<char>(seed >> 24);
  }
  return s;
}

void wait_until_released(const std::filesystem::path& image) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // fuser exits with 0 while some process has the image open, so success here means going on
  // waiting.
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
    // The block ends before the wait below because the destructor of `m` does the unmounting.
    // Waiting with the mount still up would run to the time limit, as ntfs-3g itself holds the
    // image.
    NtfsMount m(image.string(), fill_point);
    if (!m.ok()) return false;
    for (const auto& [path, bytes] : files) {
      const std::filesystem::path target = m.point() / path;
      std::error_code ec;
      // The error is not looked at here: without its folder the file does not open, and the flush
      // below then fails.
      std::filesystem::create_directories(target.parent_path(), ec);
      std::ofstream out(target, std::ios::binary);
      out << bytes;
      // Flushing before the stream is destroyed brings a late write error, such as a full volume,
      // into the result; the destructor would drop it.
      if (!out.flush()) return false;
    }
  }
  wait_until_released(image);
  return true;
}

namespace {

// The volume that the fixture script `maker` makes into the fixture folder `folder`, made once.
std::optional<std::filesystem::path> made_volume(const std::string& folder, const std::string& maker) {
  const std::filesystem::path out = fixture_dir() / folder;
  const std::string script = (source_dir() / "tests/fixtures" / maker).string();
  // The tools are looked for first, so the script is not started without them. The sbin folders
  // are added because mkntfs often lies outside an ordinary user's PATH. The script's error output
  // stays visible.
  if (!run_quiet(
          "(test -e /dev/fuse && PATH=\"$PATH:/usr/sbin:/sbin\" command -v mkntfs && command -v ntfs-3g)") ||
      run_shell("python3 " + shell_quote(script) + " " + shell_quote(out.string()) + " >/dev/null") != 0)
    return std::nullopt;
  return out;
}

// "2024-07-19 00:02:50.000000000 (UTC)" as seconds since 1970, the fraction dropped.
std::optional<int64_t> utc_seconds(const std::string& text) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S");
  if (in.fail()) return std::nullopt;
#ifdef _WIN32
  return static_cast<int64_t>(_mkgmtime(&tm));
#else
  // mktime would take the fields as local time. The example above gives 1721347370 on a machine in
  // any time zone.
  return static_cast<int64_t>(timegm(&tm));
#endif
}

}  // namespace

std::optional<std::filesystem::path> reused_clusters_volume() {
  return made_volume("reused-ntfs", "make_reused_ntfs.py");
}

std::optional<std::filesystem::path> times_volume() {
  return made_volume("times-ntfs", "make_times_ntfs.py");
}

std::optional<std::filesystem::path> elsewhere_volume() {
  return made_volume("elsewhere-ntfs", "make_elsewhere_ntfs.py");
}

bool istat_and_fls_present() { return run_quiet("(command -v istat && command -v fls)"); }

std::optional<StandardTimes> istat_standard_times(const std::filesystem::path& image, uint64_t record) {
  // utc_seconds takes the printed times as UTC, so istat has to be told to print them that way.
  const std::string out =
      run_output("TZ=UTC istat " + shell_quote(image.string()) + " " + std::to_string(record)).out;
  const size_t from = out.find("$STANDARD_INFORMATION Attribute Values:");
  if (from == std::string::npos) return std::nullopt;
  // The section ends at the first blank line. The file name section after it uses the same labels,
  // and its times would otherwise overwrite these.
  const size_t to = out.find("\n\n", from);
  std::istringstream lines(out.substr(from, to == std::string::npos ? std::string::npos : to - from));
  StandardTimes t;
  int found = 0;
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find(":\t");
    if (tab == std::string::npos) continue;
    const std::string key = line.substr(0, tab);
    int64_t* field = key == "Created"         ? &t.created
                     : key == "File Modified" ? &t.modified
                     : key == "Accessed"      ? &t.accessed
                                              : nullptr;
    if (field == nullptr) continue;
    const std::optional<int64_t> seconds = utc_seconds(line.substr(tab + 2));
    if (!seconds) return std::nullopt;
    *field = *seconds;
    ++found;
  }
  // A label that is absent would leave its field at 0, which reads as 1970, so fewer than three
  // times count as no answer.
  if (found != 3) return std::nullopt;
  return t;
}

std::map<std::string, uint64_t> fls_records(const std::filesystem::path& image) {
  std::map<std::string, uint64_t> records;
  std::istringstream lines(run_output("fls -r -p " + shell_quote(image.string())).out);
  for (std::string line; std::getline(lines, line);) {
    // "r/r 65-128-2:\t假期 2024/海灘.jpg", "-/r * 66-128-2:\t..." for a deleted one.
    const size_t tab = line.find(":\t");
    if (tab == std::string::npos || line.size() < 4) continue;
    // The entry type and its space take four characters, and a deleted entry has "* " after them.
    // For "-/r * 66-128-2:" `at` moves from 4 to 6 and the number is "66", up to the first hyphen.
    size_t at = 4;
    if (line.compare(at, 2, "* ") == 0) at += 2;
    const std::string number = line.substr(at, line.find('-', at) - at);
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0]))) continue;
    std::string path = line.substr(tab + 2);
    std::replace(path.begin(), path.end(), '/', '\\');
    // emplace keeps the first entry when a path comes up again, as it can when a deleted file and
    // a later one share a name.
    records.emplace(path, std::stoull(number));
  }
  return records;
}

std::optional<std::filesystem::path> other_writers_volumes() {
  return made_volume("other-writers-ntfs", "make_other_writers_ntfs.py");
}

std::optional<std::filesystem::path> wof_volume() {
  // made_volume looks only for the tools common to these volumes, so the extra one is checked
  // here.
  if (!run_quiet("command -v setfattr")) return std::nullopt;
  return made_volume("wof-ntfs", "make_wof_ntfs.py");
}

std::optional<std::filesystem::path> fragmented_table_volumes() {
  return made_volume("fragmented-table-ntfs", "make_fragmented_table_ntfs.py");
}

}  // namespace velmora::test
