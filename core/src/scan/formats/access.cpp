#include "scan/formats/access.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "scan/file_fields.h"
#include "scan/formats/start_bytes.h"

namespace velmora {

using namespace file_fields;
using namespace start_bytes;

bool access_start_check(std::span<const std::byte> f, uint64_t) {
  if (!has(f, 4, 16)) return true;
  return equal(f, 4, std::string_view("Standard Jet DB\0", 16)) ||
         equal(f, 4, std::string_view("Standard ACE DB\0", 16));
}

}  // namespace velmora
