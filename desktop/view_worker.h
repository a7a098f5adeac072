// Runs the results page's index-wide work away from the UI thread: the view's query, which filters and
// sorts the whole index (a good part of a second at millions of records), the folder list, which walks
// every folder of the index, and the start of a restore, which copies every checked record out of the
// index. The UI thread only hands a request over and later takes the answer back. A request that comes
// while another of its kind waits replaces it: the lists follow the newest request without a backlog.
#pragma once

#include <QObject>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_list_model.h"
#include "index/query.h"
#include "index/result_index.h"
#include "index/tree.h"
#include "recover/restore_job.h"

namespace velmora::desktop {

struct ViewRequest {
  ResultIndexPtr index;
  Query query;
  uint64_t generation = 0;  // of the query and the scan it was made for
  uint64_t serial = 0;      // one per request, rising
};

struct ViewResult {
  std::vector<uint64_t> ids;
  uint64_t bytes = 0;        // the sizes of `ids` added up
  uint64_t fingerprint = 0;  // of `ids` in their order, so that an unchanged list need not be shown again
  uint64_t generation = 0;
  uint64_t serial = 0;
};

struct FolderRequest {
  ResultIndexPtr index;
  std::string folder;
  uint64_t scan = 0;  // the number of the scan whose index it is
  uint64_t serial = 0;
};

struct FolderResult {
  std::string folder;
  std::vector<TreeNode> children;
  uint64_t scan = 0;
  uint64_t serial = 0;
};

// A restore of the checked records: the selection as it was when the start was asked for, and what the
// restore needs besides (`options.ids` is filled from the selection).
struct RestoreRequest {
  ResultIndexPtr index;
  Selection selection;
  SourceInfo source;
  uint32_t disk_index = 0;
  uint64_t start_offset = 0;
  RecoverOptions options;
  // What nothing may be written onto besides `source`: the current scan's source and those of running jobs.
  std::vector<SourceInfo> protected_sources;
  // Set by the UI thread when the user aborts before the start has been answered.
  std::shared_ptr<std::atomic<bool>> abort = std::make_shared<std::atomic<bool>>(false);
};

struct RestoreStart {
  // Nothing when the start was aborted before the job began; a job started and then aborted is cancelled.
  std::optional<Result<RestoreJob>> job;
  size_t count = 0;  // of the checked ids
};

// The answers, worked out on the calling thread.
ViewResult run_view_query(const ViewRequest& request);
FolderResult run_folder_query(const FolderRequest& request);
RestoreStart run_restore_start(RestoreRequest request);

class ViewWorker {
 public:
  // The answers are handed to `view` and `folders` on the thread of `receiver`, which outlives the worker.
  // A request replaced while it waited is never answered; the newest one of each kind always is.
  // A restore start is answered once, whatever follows it.
  ViewWorker(QObject* receiver, std::function<void(ViewResult)> view,
             std::function<void(FolderResult)> folders, std::function<void(RestoreStart)> restore);
  ~ViewWorker();
  ViewWorker(const ViewWorker&) = delete;
  ViewWorker& operator=(const ViewWorker&) = delete;

  void submit(ViewRequest request);
  void submit(FolderRequest request);
  void submit(RestoreRequest request);

 private:
  void run();

  QObject* receiver_;
  std::function<void(ViewResult)> deliver_view_;
  std::function<void(FolderResult)> deliver_folders_;
  std::function<void(RestoreStart)> deliver_restore_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::optional<ViewRequest> pending_view_;
  std::optional<FolderRequest> pending_folders_;
  std::optional<RestoreRequest> pending_restore_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::desktop
