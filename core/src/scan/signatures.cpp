#include "scan/signatures.h"

#include <algorithm>
#include <cstring>

namespace velmora {

// The table itself is assembled from the formats' rows by the registry (scan/formats/registry.cpp).

std::optional<size_t> first_signature_row_at_start(std::span<const std::byte> bytes) {
  for (size_t i = 0; i < SIGNATURE_TABLE.size(); ++i) {
    const auto& row = SIGNATURE_TABLE[i];
    const uint64_t end = row.header_offset + row.header.size();
    if (end > bytes.size()) continue;
    if (std::memcmp(bytes.data() + row.header_offset, row.header.data(), row.header.size()) == 0) return i;
  }
  return std::nullopt;
}

bool is_signature_extension(std::string_view ext) {
  return std::any_of(SIGNATURE_TABLE.begin(), SIGNATURE_TABLE.end(),
                     [&](const SignatureEntry& e) { return e.ext == ext; });
}

}  // namespace velmora
