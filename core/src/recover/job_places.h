// How the registry tells whether two jobs' places meet: the disks they share, the folders and files that
// are one or lie one beneath the other, each told by what it is (its key), not by its number or its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recover/job_registry.h"

namespace velmora::jobs {

// The disks of `numbers` (whose keys are `keys`, one a disk) that `others` names by key, each once.
std::vector<uint32_t> common(const std::vector<uint32_t>& numbers, const std::vector<std::string>& keys,
                             const std::vector<std::string>& others);
// The disks a job reads, source by source, in the order of its `keys.reads`.
std::vector<uint32_t> read_disks(const JobPlaces& p);
// What the disk or the place is, as places are compared; nothing when it cannot be told.
std::optional<std::string> disk_key(uint32_t disk);
std::optional<std::string> path_key(std::string_view path);
// Gives `p` the keys of its disks, folders and files; why not when one cannot be had (a job whose places
// cannot be told may meet any other, so it does not start).
std::optional<std::string> fill_keys(JobPlaces& p);
// Whether `inner` is `outer` or lies beneath it (both keys of `path_key`).
bool within(const std::string& inner, const std::string& outer);

}  // namespace velmora::jobs
