#include "view_worker.h"

#include <pthread.h>
#include <QMetaObject>

namespace velmora::desktop {

ViewResult run_view_query(const ViewRequest& request) {
  ViewResult out;
  out.generation = request.generation;
  out.serial = request.serial;
  if (!request.index) return out;
  const IndexSnapshot snapshot = index_snapshot(*request.index);
  std::vector<uint32_t> positions = index_filter_sort(snapshot, request.query);
  const uint64_t n = positions.size();
  const uint64_t begin = std::min<uint64_t>(request.query.offset, n);
  const uint64_t end = request.query.limit == 0 ? n : std::min<uint64_t>(n, begin + request.query.limit);
  out.ids.reserve(end - begin);
  uint64_t h = 0x9E3779B97F4A7C15ull ^ (end - begin);
  for (uint64_t i = begin; i < end; ++i) {
    out.ids.push_back(positions[i]);
    out.bytes += snapshot.entry(positions[i]).size;
    // Each id mixed in with its place (splitmix64 steps), so that a reordering changes the print too.
    uint64_t z = h + positions[i] + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    h = z ^ (z >> 31);
  }
  out.fingerprint = h;
  return out;
}

FolderResult run_folder_query(const FolderRequest& request) {
  FolderResult out;
  out.folder = request.folder;
  out.scan = request.scan;
  out.serial = request.serial;
  if (request.index) out.children = index_tree_children(*request.index, request.folder);
  return out;
}

ViewWorker::ViewWorker(QObject* receiver, std::function<void(ViewResult)> view,
                       std::function<void(FolderResult)> folders)
    : receiver_(receiver), deliver_view_(std::move(view)), deliver_folders_(std::move(folders)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "velmora-view");
    run();
  });
}

ViewWorker::~ViewWorker() {
  {
    std::lock_guard g(lock_);
    stop_ = true;
    pending_view_.reset();
    pending_folders_.reset();
  }
  wake_.notify_all();
  thread_.join();
}

void ViewWorker::submit(ViewRequest request) {
  {
    std::lock_guard g(lock_);
    pending_view_ = std::move(request);
  }
  wake_.notify_all();
}

void ViewWorker::submit(FolderRequest request) {
  {
    std::lock_guard g(lock_);
    pending_folders_ = std::move(request);
  }
  wake_.notify_all();
}

void ViewWorker::run() {
  for (;;) {
    std::optional<ViewRequest> view;
    std::optional<FolderRequest> folders;
    {
      std::unique_lock l(lock_);
      wake_.wait(l, [&] { return stop_ || pending_view_ || pending_folders_; });
      if (stop_) return;
      // The folder list is quick: it goes first, so that a long view query does not hold it up.
      if (pending_folders_)
        folders.swap(pending_folders_);
      else
        view.swap(pending_view_);
    }
    if (folders) {
      auto result = std::make_shared<FolderResult>(run_folder_query(*folders));
      folders.reset();
      QMetaObject::invokeMethod(
          receiver_, [deliver = deliver_folders_, result] { deliver(std::move(*result)); },
          Qt::QueuedConnection);
    } else {
      auto result = std::make_shared<ViewResult>(run_view_query(*view));
      view.reset();
      QMetaObject::invokeMethod(
          receiver_, [deliver = deliver_view_, result] { deliver(std::move(*result)); },
          Qt::QueuedConnection);
    }
  }
}

}  // namespace velmora::desktop
