// Helpers of the platform tests: disk images with recognisable sectors and descriptions written to a
// temporary folder.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support.h"

namespace velmora::test {

// Every 512-byte sector holds its own LBA as a repeated u32, so a read shows where it came from.
inline void write_pattern_image(const std::filesystem::path& path, uint64_t sectors) {
  std::vector<uint32_t> block(128);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (uint64_t lba = 0; lba < sectors; ++lba) {
    std::fill(block.begin(), block.end(), static_cast<uint32_t>(lba));
    out.write(reinterpret_cast<const char*>(block.data()), 512);
  }
}

inline uint32_t lba_of(const void* sector) {
  uint32_t v = 0;
  std::memcpy(&v, sector, 4);
  return v;
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void write_json(const std::filesystem::path& path, const nlohmann::json& j) {
  write_file(path, j.dump(2));
}

}  // namespace velmora::test
