#include "view_worker.h"

#include <QMetaObject>
#include <pthread.h>

namespace velmora::desktop {

ViewResult run_view_query(const ViewRequest& request) {
  ViewResult out;
  out.generation = request.generation;
  out.serial = request.serial;
  if (!request.index) return out;
  const IndexSnapshot snapshot = index_snapshot(*request.index);
  out.records = snapshot.count();
  std::vector<uint32_t> positions = index_filter_sort(snapshot, request.query);
  const uint64_t n = positions.size();
  const uint64_t begin = std::min<uint64_t>(request.query.offset, n);
  const uint64_t end = request.query.limit == 0 ? n : std::min<uint64_t>(n, begin + request.query.limit);
  out.ids.reserve(end - begin);
  for (uint64_t i = begin; i < end; ++i) {
    out.ids.push_back(positions[i]);
    out.bytes += snapshot.entry(positions[i]).size;
  }
  return out;
}

ViewWorker::ViewWorker(QObject* receiver, std::function<void(ViewResult)> deliver)
    : receiver_(receiver), deliver_(std::move(deliver)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "velmora-view");
    run();
  });
}

ViewWorker::~ViewWorker() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
    pending_.reset();
  }
  wake_.notify_all();
  thread_.join();
}

void ViewWorker::submit(ViewRequest request) {
  {
    std::lock_guard g(lock_);
    pending_ = std::move(request);
  }
  wake_.notify_all();
}

void ViewWorker::run() {
  for (;;) {
    ViewRequest request;
    {
      std::unique_lock l(lock_);
      wake_.wait(l, [&] { return stop_ || pending_.has_value(); });
      if (stop_) return;
      request = std::move(*pending_);
      pending_.reset();
    }
    auto result = std::make_shared<ViewResult>(run_view_query(request));
    request = {};
    QMetaObject::invokeMethod(
        receiver_, [deliver = deliver_, result] { deliver(std::move(*result)); }, Qt::QueuedConnection);
  }
}

}  // namespace velmora::desktop
