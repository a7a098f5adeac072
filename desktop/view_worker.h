// Runs the results page's index-wide work away from the UI thread: the view's query, which filters and
// sorts the whole index (a good part of a second at millions of records), and the folder list, which walks
// every folder of the index. The UI thread only hands a request over and later takes the answer back. A
// request that comes while another of its kind waits replaces it: the lists follow the newest request
// without a backlog.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "index/query.h"
#include "index/result_index.h"
#include "index/tree.h"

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

// The answers, worked out on the calling thread.
ViewResult run_view_query(const ViewRequest& request);
FolderResult run_folder_query(const FolderRequest& request);

class ViewWorker {
 public:
  // The answers are handed to `view` and `folders` on the thread of `receiver`, which outlives the worker.
  // A request replaced while it waited is never answered; the newest one of each kind always is.
  ViewWorker(QObject* receiver, std::function<void(ViewResult)> view,
             std::function<void(FolderResult)> folders);
  ~ViewWorker();
  ViewWorker(const ViewWorker&) = delete;
  ViewWorker& operator=(const ViewWorker&) = delete;

  void submit(ViewRequest request);
  void submit(FolderRequest request);

 private:
  void run();

  QObject* receiver_;
  std::function<void(ViewResult)> deliver_view_;
  std::function<void(FolderResult)> deliver_folders_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::optional<ViewRequest> pending_view_;
  std::optional<FolderRequest> pending_folders_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::desktop
