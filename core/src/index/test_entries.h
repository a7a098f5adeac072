// Found-file records for the index tests, built from a path the way the scan builds them.
#pragma once

#include <string>
#include <vector>

#include "records/records.h"

namespace velmora::test {

inline FileEntry entry_at(std::string path, uint64_t size = 1, FileCategory category = FileCategory::Other) {
  FileEntry e;
  auto slash = path.rfind('\\');
  e.name = slash == std::string::npos ? path : path.substr(slash + 1);
  e.directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
  auto dot = e.name.rfind('.');
  if (dot != std::string::npos)
    for (char c : e.name.substr(dot + 1)) e.ext.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  e.path = std::move(path);
  e.size = size;
  e.category = category;
  e.confidence = 90;
  return e;
}

}  // namespace velmora::test
