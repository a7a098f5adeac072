// How the registry tells whether two jobs' places meet: the disks they share, the folders and files
// that are one or lie one beneath the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recover/job_registry.h"

namespace velmora::jobs {

// The disks both lists name, each once.
std::vector<uint32_t> common(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b);
// The disks a job reads.
std::vector<uint32_t> read_disks(const JobPlaces& p);
// A path as places are compared.
std::string path_key(std::string_view path);
// Whether `inner` is `outer` or lies beneath it (both keys of `path_key`).
bool within(const std::string& inner, const std::string& outer);

}  // namespace velmora::jobs
