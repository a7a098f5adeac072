// Turns a carver hit into the found-file record the deep pass inserts into the result index.
#pragma once

#include <cstdint>

#include "records/records.h"
#include "scan/carver.h"

namespace velmora {

// A synthetic name from the start offset, a folder under "$Carved\" by category. Never fails.
FileEntry carved_file_name(const CarvedHit& hit, uint32_t sector_size);

}  // namespace velmora
