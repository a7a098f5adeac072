// The rescue-stick build: a job on a thread of its own that copies the recovery image, puts the rescue
// programs and their start script into it, writes it back, formats the stick, copies the boot files and
// writes the two boot configuration stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "disk/physical_disks.h"
#include "error/core_error.h"
#include "jobs/job.h"
#include "platform/platform.h"
#include "recover/job_registry.h"
#include "recover/media_precheck.h"

namespace velmora {

struct RescueMediaRequest {
  uint32_t disk_index = 0;
  std::string target_label;  // shown in the formatting step's text only
};

struct MediaStatus {
  std::string current = "準備中…";
  std::vector<std::string> log;
  std::optional<std::string> error;
  double percent = 0.0;
  uint64_t elapsed_seconds = 0;
  uint32_t step = 0;
  uint32_t total_steps = 8;
  bool running = true;
  bool finished = false;
};

using SharedMediaStatus = Shared<MediaStatus>;

struct MediaBuildArgs {
  RescueMediaRequest request;
  std::vector<std::string> payloads;
  std::string volume_label;
  MediaTarget target;
  std::string winre_dir;
  std::string work_folder;  // where the work files go; the system drive's folder when empty
  // The disks the build was allowed to write: the work folder's, the stick and what the stick stands on.
  // Empty: nothing to confirm (a build started without them, as the tests of the steps do).
  std::vector<uint32_t> written_disks;
  // Who the stick was at the start, so that another disk that took its number is not formatted.
  std::vector<DiskIdentity> stick_identity;
  std::shared_ptr<SharedMediaStatus> status;
  std::shared_ptr<std::atomic<bool>> cancel;
  // What the machine's other jobs see of the build; given back once it writes nothing more.
  std::shared_ptr<JobClaim> claim;
};

// The handle a front end keeps. Dropping it cancels the build and waits for its thread; drop it outside
// any lock that a progress poll takes.
class MediaJob : public JobHandle<MediaStatus> {
 public:
  using JobHandle::JobHandle;
  MediaJob(JobShared<MediaStatus> shared, platform::Thread thread, std::vector<uint32_t> written_disks,
           uint32_t stick_disk)
      : JobHandle(std::move(shared), std::move(thread)),
        written_disks_(std::move(written_disks)),
        stick_disk_(stick_disk) {}
  // The readiness defaults (nothing running) for an empty handle.
  MediaStatus status() const { return status_or(MediaStatus{}); }
  // The disks the build writes to: the work folder's and the stick.
  const std::vector<uint32_t>& written_disks() const { return written_disks_; }
  // The stick the build formats.
  uint32_t stick_disk() const { return stick_disk_; }

 private:
  std::vector<uint32_t> written_disks_;
  uint32_t stick_disk_ = 0;
};

// Refused with a clear message while another build of this process still runs, while a job of the machine
// writes onto or reads the stick, and when the stick or the only place for the work files lies on a disk
// that a job of the machine reads, or on one of `protected_sources`.
Result<MediaJob> start_rescue_media_job(const RescueMediaRequest& request,
                                        const std::vector<std::string>& payloads,
                                        std::string_view volume_label,
                                        const std::vector<SourceInfo>& protected_sources = {});
inline MediaStatus media_status_snapshot(const MediaJob& job) { return job.status(); }
// Sets the cancel flag, then waits for the builder thread.
inline void drop_media_job(MediaJob& job) { job.drop(); }

void media_step(SharedMediaStatus& status, uint32_t step, std::string_view text);
Result<void> check_media_cancel(const std::atomic<bool>& cancel);
Result<void> run_dism(const std::vector<std::string>& args);
void run_media_build(MediaBuildArgs args);

// The start script and the shell replacement file put into the image.
std::string start_cmd_text(const std::vector<std::string>& payload_names);
std::string winpeshl_ini_text();
// The first candidate under the mount folder whose attributes can be read.
std::optional<std::string> find_image_file(std::string_view mount_folder,
                                           const std::vector<std::string>& candidates);
// Before the build writes onto the stick: it is still the stick chosen (before formatting) and stands on
// none but the disks the build was allowed to write.
Result<void> confirm_stick(const MediaBuildArgs& args, bool before_formatting);
Result<void> build_rescue_media(const MediaBuildArgs& args, const std::string& work_folder,
                                const std::string& mount_folder, SharedMediaStatus& status,
                                const std::atomic<bool>& cancel);

// One boot configuration store, made by sixteen bcdedit calls.
Result<void> write_bcd_stores(const std::string& store_path, bool uefi);
std::optional<std::string> parse_bcd_guid(std::string_view text);

}  // namespace velmora
