/*
 * Tells a Jet or ACE database by the 16 bytes at offset 4, asking for more while they are not in
 * hand.
 */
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

StartVerdict access_start_check(const StartBytes& b, uint64_t) {
  const Bytes f = b.head;
  if (!has(f, 4, 16)) return more(4, 16);
  // The explicit 16 keeps the NUL after the 15 letters in the comparison; a view built from the
  // literal alone would stop before it.
  return yes_if(equal(f, 4, std::string_view("Standard Jet DB\0", 16)) ||
                equal(f, 4, std::string_view("Standard ACE DB\0", 16)));
}

}  // namespace velmora
