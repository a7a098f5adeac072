// Runs the results view's query away from the UI thread. The index is filtered and sorted whole, which
// takes a good part of a second at millions of records, so the UI thread only hands a request over and
// later takes the finished list back. A request that comes while one is being answered replaces any other
// waiting one: the list follows the newest request without a backlog.
#pragma once

#include <QObject>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "index/query.h"
#include "index/result_index.h"

namespace velmora::desktop {

struct ViewRequest {
  ResultIndexPtr index;
  Query query;
  uint64_t generation = 0;  // of the query and the scan it was made for
  uint64_t serial = 0;      // one per request, rising
};

struct ViewResult {
  std::vector<uint64_t> ids;
  uint64_t bytes = 0;  // the sizes of `ids` added up
  uint64_t generation = 0;
  uint64_t serial = 0;
  uint64_t records = 0;  // records the index held when the list was made
};

// The list of a request, worked out on the calling thread.
ViewResult run_view_query(const ViewRequest& request);

class ViewWorker {
 public:
  // `deliver` runs on the thread of `receiver`, which outlives the worker, once per answered request. A
  // request replaced while it waited is never answered; the newest one always is.
  ViewWorker(QObject* receiver, std::function<void(ViewResult)> deliver);
  ~ViewWorker();
  ViewWorker(const ViewWorker&) = delete;
  ViewWorker& operator=(const ViewWorker&) = delete;

  void submit(ViewRequest request);

 private:
  void run();

  QObject* receiver_;
  std::function<void(ViewResult)> deliver_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::optional<ViewRequest> pending_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::desktop
