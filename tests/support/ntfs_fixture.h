// NTFS disk images for the tests that watch what a job writes: made by mkntfs, filled through the ntfs-3g
// mount as a user's files would be, and let go of before the test looks at them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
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

// The volume of tests/fixtures/make_times_ntfs.py, made once into the fixture folder: live and deleted files
// and folders with creation, modification and access times of their own in 2023 and 2024. The folder holding
// times.img and manifest.json; nothing where it cannot be made.
std::optional<std::filesystem::path> times_volume();

// The volume of tests/fixtures/make_elsewhere_ntfs.py, made once into the fixture folder: cloud placeholders
// (online-only, partly and fully downloaded, one deleted), a deduplicated file, one moved by hierarchical
// storage, one with an unknown reparse point over a sparse stream, and a sparse virtual disk of its own. The
// folder holding elsewhere.img and manifest.json; nothing where it cannot be made.
std::optional<std::filesystem::path> elsewhere_volume();

// The times NTFS keeps of a record in its standard information, as The Sleuth Kit's istat reads them off
// `image`, in whole seconds since 1970 (what the scan keeps of them).
struct StandardTimes {
  int64_t created = 0;
  int64_t modified = 0;
  int64_t accessed = 0;
};
std::optional<StandardTimes> istat_standard_times(const std::filesystem::path& image, uint64_t record);
// Every file and folder of `image`, deleted ones included, by its path from the root with backslashes, to
// its record number, as fls lists them.
std::map<std::string, uint64_t> fls_records(const std::filesystem::path& image);
// Whether istat and fls are there.
bool istat_and_fls_present();

// The volumes of tests/fixtures/make_other_writers_ntfs.py, made once into the fixture folder: records with
// the short header (short.img) and a file whose data lies wholly in an extension record (extdata.img). The
// folder holding them and manifest.json; nothing where they cannot be made (root, FUSE, mkntfs, ntfs-3g).
std::optional<std::filesystem::path> other_writers_volumes();

// The volume of tests/fixtures/make_wof_ntfs.py, made once into the fixture folder: system-compressed files
// of each algorithm (live, deleted, one with a damaged chunk, one whose stream was cut short). The folder
// holding wof.img, the files' bytes under expected/ and manifest.json; nothing where it cannot be made (root,
// FUSE, mkntfs, ntfs-3g, setfattr, wimlib).
std::optional<std::filesystem::path> wof_volume();

// The volumes of tests/fixtures/make_fragmented_table_ntfs.py, made once into the fixture folder: a table
// whose runs go on in extension records that record 0's attribute list names (pieces.img), and the same with
// the table's bitmap moved into one of them (bitmap.img). The folder holding them and manifest.json; nothing
// where they cannot be made.
std::optional<std::filesystem::path> fragmented_table_volumes();

}  // namespace velmora::test
