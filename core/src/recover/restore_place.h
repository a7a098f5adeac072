// The destination check a front end shows before a restore starts, as the start would judge the place now.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error/core_error.h"
#include "recover/destination.h"
#include "recover/job_registry.h"

namespace velmora {

// What a restore from `source` into `folder` holds while it runs: the disks it reads, the disks the check
// `verdict` found beneath the folder and everything else the folder lands in, and the folder.
JobPlaces restore_places(const SourceInfo& source, const DestinationCheck& verdict,
                         const std::string& folder);

// The verdict on restoring `required_bytes` from `source` into `destination`: refused while a rescue-stick
// build formats the disk it lies on (before the check writes its test file there), then the destination
// check against `source` and `others` (what every job of the machine reads), and refused when a running job
// of any program is in the way of a restore into that folder (it writes into it, beneath it or above it),
// with the refusal the start would give. Nothing is claimed: the start asks again when it claims.
Result<DestinationCheck> check_restore_place(std::string_view destination, const SourceInfo& source,
                                             const std::vector<SourceInfo>& others, uint64_t required_bytes);

}  // namespace velmora
