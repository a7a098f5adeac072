// NTFS disk images for the tests that watch what a job writes: made by mkntfs, filled through the ntfs-3g
// mount as a user's files would be, and let go of before the test looks at them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace velmora::test {

// `n` bytes that look random, the same for the same `seed`: contents no two files of a test share.
std::string pseudo_random_bytes(size_t n, uint32_t seed);

// ntfs-3g may still be writing its last blocks when its unmount returns: waits (a minute at most, which
// only a hang reaches) until no process holds `image` open any more.
void wait_until_released(const std::filesystem::path& image);

// Makes `image` an NTFS volume of `mib` MiB named `label`, writes `files` into it (path below the root with
// "/" between folders, bytes) through an ntfs-3g mount at `fill_point`, unmounts it and waits until it is
// let go of; whether every step worked.
bool make_ntfs_image(const std::filesystem::path& image, const std::string& label, int mib,
                     const std::vector<std::pair<std::string, std::string>>& files,
                     const std::filesystem::path& fill_point);

// The volume of tests/fixtures/make_reused_ntfs.py, made once into the fixture folder: deleted files some of
// whose clusters a later file took. The folder holding reused.img and manifest.json; nothing where it cannot
// be made (it needs root, FUSE, mkntfs and ntfs-3g).
std::optional<std::filesystem::path> reused_clusters_volume();

// The volumes of tests/fixtures/make_other_writers_ntfs.py, made once into the fixture folder: records with
// the short header (short.img) and a file whose data lies wholly in an extension record (extdata.img). The
// folder holding them and manifest.json; nothing where they cannot be made (root, FUSE, mkntfs, ntfs-3g).
std::optional<std::filesystem::path> other_writers_volumes();

}  // namespace velmora::test
