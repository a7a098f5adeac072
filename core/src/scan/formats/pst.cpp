#include "scan/formats/pst.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

// The client magic of a personal folders file ("SM"), an offline folders file ("SO") or an address book.
StartVerdict pst_start_check(const StartBytes& b, uint64_t) {
  const Bytes f = b.head;
  if (!has(f, 8, 2)) return more(8, 2);
  return yes_if(equal(f, 8, "SM") || equal(f, 8, "SO") || equal(f, 8, "AB"));
}

uint64_t pst_size(std::span<const std::byte> file, uint64_t max_size) {
  if (!has(file, 0, 12) || pst_start_check({file}, max_size).kind != StartVerdict::Yes) return 0;
  const uint32_t version = le16(file, 10);
  uint64_t eof = 0;
  if (version == 14 || version == 15) {
    if (!has(file, 0xA8, 4)) return 0;
    eof = le32(file, 0xA8);
  } else if (version >= 23) {
    if (!has(file, 0xB8, 8)) return 0;
    eof = le64(file, 0xB8);
  }
  return eof >= 512 ? within(eof, max_size) : 0;
}

}  // namespace velmora
