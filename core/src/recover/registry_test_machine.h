// The described machine of the registry's tests: its disks are image files of their own, so that no test
// of another machine meets its jobs in the machine's one table.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "recover/job_registry.h"
#include "test_support.h"

namespace velmora::test {

namespace fs = std::filesystem;

// Disks 0 to 3 are image files of their own; disk 4 is a hard link to disk 2's image and disk 5 a symbolic
// link to it, so that disks 2, 4 and 5 are one disk by three numbers. G: is a folder volume that is a
// symbolic link to E:\out; C: is a volume of disk 0, so that no test of another machine shares its places.
class RegistryMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "e" / "out");
    fs::create_directory_symlink(tmp_.path() / "e" / "out", tmp_.path() / "g");
    for (int i = 0; i < 4; ++i) std::ofstream(image(i)) << std::string(4096, static_cast<char>(i));
    fs::create_hard_link(image(2), tmp_.path() / "disk2-link.img");
    fs::create_symlink(image(2), tmp_.path() / "disk2-symlink.img");
    describe({image(0), image(1), image(2), image(3), tmp_.path() / "disk2-link.img",
              tmp_.path() / "disk2-symlink.img"});
    scope_ = std::make_unique<MachineScope>(tmp_.path() / "m.json");
  }
  fs::path image(int i) const { return tmp_.path() / ("disk" + std::to_string(i) + ".img"); }
  // Writes the description with `disks` in that order.
  void describe(const std::vector<fs::path>& disks) {
    std::string list;
    for (const fs::path& d : disks)
      list += std::string(list.empty() ? "" : ",") + R"({"image": ")" + d.string() + "\"}";
    std::ofstream(tmp_.path() / "m.json")
        << R"({"disks": [)" << list << R"(], "volumes": [{"letter": "E", "folder": ")"
        << (tmp_.path() / "e").string() << R"("}, {"letter": "G", "folder": ")"
        << (tmp_.path() / "g").string() << R"("}, {"letter": "C", "disk": 0, "offset": 0}]})";
  }
  static JobPlaces places(JobKind kind, std::vector<uint32_t> reads, std::vector<uint32_t> writes,
                          std::vector<std::string> folders = {}, std::vector<std::string> files = {},
                          std::vector<uint32_t> formats = {}) {
    JobPlaces p;
    p.kind = kind;
    if (!reads.empty()) p.reads = {SourceInfo{reads, "PhysicalDrive" + std::to_string(reads[0]), {}, {}}};
    p.writes = std::move(writes);
    p.formats = std::move(formats);
    p.folders = std::move(folders);
    p.files = std::move(files);
    p.place = !p.files.empty() ? p.files[0] : !p.folders.empty() ? p.folders[0] : "PhysicalDrive1";
    return p;
  }
  TempDir tmp_;
  std::unique_ptr<MachineScope> scope_;
};

}  // namespace velmora::test
