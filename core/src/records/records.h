// The plain records every scan passes around: the request, the live status and the found-file record.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora {

enum class FileCategory : uint8_t { Image = 0, Video, Audio, Document, Archive, Database, Executable, Other };
constexpr int kCategoryCount = 8;

// Lower-case names: "image", "video", ... as the scan request and the JSON forms write them.
std::string_view category_name(FileCategory c);
// The category whose name equals `name` byte for byte.
std::optional<FileCategory> category_from_name(std::string_view name);

enum class FileOrigin : uint8_t { Mft = 0, Carved = 1 };
std::string_view origin_name(FileOrigin o);  // "mft", "carved"

struct VolumeTarget {
  std::string letter;  // "C:"; trailing backslashes and letter case are ignored on look-up
};
struct PhysicalTarget {
  uint32_t index = 0;
};
using ScanTarget = std::variant<VolumeTarget, PhysicalTarget>;

enum class ScanMode : uint8_t { Quick = 0, Deep = 1, Both = 2 };

struct ScanOptions {
  ScanTarget target;
  ScanMode mode = ScanMode::Quick;
  std::vector<std::string> categories;  // empty (or no known name): every category
  uint64_t chunk_size = 0;              // 0 means 1 MiB
  bool throttle = false;
};

constexpr uint64_t kDefaultChunkSize = 1048576;

// The categories a request keeps, in list order (repeats kept); empty means every category.
std::vector<FileCategory> requested_categories(const std::vector<std::string>& names);

enum class ScanPhase : uint8_t {
  Idle = 0,
  Preparing,
  QuickScan,
  DeepScan,
  Paused,
  Completed,
  Cancelled,
  Failed
};
inline bool is_running_phase(ScanPhase p) { return p >= ScanPhase::Preparing && p <= ScanPhase::Paused; }

// The instants on the steady clock from which a job's times are figured at the moment a front end copies its
// status, so that they move while the job's thread waits in a read: when the job began (its elapsed time),
// when its current pass began (its speed), and when a read last brought progress. Written by the job's
// thread; an instant never set is the clock's epoch.
struct ProgressClock {
  std::chrono::steady_clock::time_point job_start{};
  std::chrono::steady_clock::time_point pass_start{};
  std::chrono::steady_clock::time_point last_progress{};
  bool operator==(const ProgressClock&) const = default;
};

// A remaining time that rests on no read for this long is no estimate: the disk may be retrying a sector for
// a minute, and the figure of before says nothing of when it will answer.
inline constexpr std::chrono::seconds kEtaStaleAfter{3};

struct ScanStatus {
  ScanPhase phase = ScanPhase::Preparing;
  double percent = 0.0;
  uint64_t bytes_done = 0;
  uint64_t bytes_total = 0;
  uint64_t files_found = 0;
  uint64_t deleted_found = 0;
  std::string current;
  double speed_mbps = 0.0;
  uint64_t eta_seconds = 0;
  // Whether `eta_seconds` is an estimate. False while nothing has been read yet and while no read has come
  // back for `kEtaStaleAfter`; `eta_seconds` is then 0 and is not to be shown.
  bool eta_known = false;
  // Seconds since the job started, on the steady clock, as of the moment the status was copied.
  uint64_t elapsed_seconds = 0;
  // A stop was asked and the scan has not ended yet: it ends after the read in flight.
  bool stopping = false;
  uint64_t bad_sectors = 0;
  // Records of the master file table that held a file but could not be parsed; their files are not found.
  uint64_t damaged_records = 0;
  // Damage the counts above do not tell that may have cost files (a table that could not be confirmed,
  // records out of reach), one sentence each; the end text carries them too.
  std::vector<std::string> damage_notes;
  std::optional<std::string> error;
  // What the figures above are taken from when the status is copied; not for display.
  ProgressClock clock;
};

// One found file. The index assigns `id` on insertion.
struct FileEntry {
  uint64_t id = 0;
  std::string name;
  std::string path;       // folders and name joined by backslashes, no drive, no leading backslash
  std::string directory;  // path without "\name"; empty in the root
  std::string ext;        // lower case, no dot
  FileCategory category = FileCategory::Other;
  uint64_t size = 0;
  int64_t modified = 0;  // seconds since 1970-01-01 UTC; 0 when unknown
  int64_t created = 0;
  bool deleted = false;
  FileOrigin origin = FileOrigin::Mft;
  uint8_t confidence = 0;
  // Of a deleted file's clusters, the share (percent) that another file holds now: its content there was
  // overwritten. 0 when none is taken, or when the volume's cluster bitmap could not be read.
  uint8_t reused_percent = 0;
  std::optional<uint64_t> data_offset;  // byte offset on the physical disk
  std::optional<uint64_t> lba;          // data_offset / sector size
  std::optional<uint64_t> mft_record;
  // The record's sequence number as the scan read it: with `deleted` (the record's in-use state then), what
  // tells the file the scan saw from one that took the record since.
  std::optional<uint16_t> mft_sequence;
  bool compressed = false;
  bool encrypted = false;
  bool fragmented = false;
  // A carved file whose own structure said it runs past the end of the scanned area: its size was cut
  // there, so what a restore gives back is not the whole file.
  bool cut_short = false;

  bool operator==(const FileEntry&) const = default;
};

// Why a file cut at the end of the scanned area (FileEntry::cut_short) comes back incomplete.
inline constexpr const char* kCutShortReason = "此檔案記載的長度超出掃描範圍的結尾，超出的部分未能救回";

}  // namespace velmora
