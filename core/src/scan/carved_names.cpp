/*
 * Turns a carved hit into a file entry whose name and path derive from its start offset, category
 * and extension.
 */
#include "scan/carved_names.h"

#include <algorithm>

#include "records/categories.h"

namespace velmora {

namespace {

// Upper-case hexadecimal, zero-padded to at least 12 digits.
void append_hex12(std::string& out, uint64_t v) {
  char buf[16];
  int n = 0;
  // Digits come out lowest first, at most 16, which just fits buf; 0x1A2B stores B, 2, A, 1, so
  // eight zeros precede the reversed digits.
  do {
    buf[n++] = "0123456789ABCDEF"[v & 0xF];
    v >>= 4;
  } while (v != 0);
  for (int i = n; i < 12; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

FileEntry carved_file_name(const CarvedHit& hit, uint32_t sector_size) {
  FileEntry e;
  const std::string_view label = category_label(hit.category);

  e.directory.reserve(8 + label.size());
  e.directory.append("$Carved\\").append(label);

  // Room for the prefix, the longest possible offset, the dot and the extension.
  e.name.reserve(7 + 16 + 1 + hit.ext.size());
  e.name.append("carved_");
  append_hex12(e.name, hit.start);
  e.name.push_back('.');
  e.name.append(hit.ext);

  e.path.reserve(e.directory.size() + 1 + e.name.size());
  e.path.append(e.directory).push_back('\\');
  e.path.append(e.name);

  e.ext.assign(hit.ext);
  e.category = hit.category;
  e.size = hit.size;
  e.deleted = true;
  e.origin = FileOrigin::Carved;
  e.confidence = hit.confidence;
  e.data_offset = hit.start;
  // The floor of 512 also prevents division by zero; start 1300 with sector size 0 gives 2.
  e.lba = hit.start / std::max<uint32_t>(sector_size, 512);
  return e;
}

}  // namespace velmora
