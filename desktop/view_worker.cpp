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

RestoreStart run_restore_start(RestoreRequest request) {
  RestoreStart out;
  out.count = request.selection.count();
  request.options.ids = request.selection.ids();
  std::vector<FileEntry> records;
  if (request.index) records = entries_for_ids(*request.index, request.options.ids);
  if (request.abort->load()) return out;
  out.job = start_restore_job(std::move(records), request.source, request.disk_index, request.start_offset,
                              request.options, request.protected_sources);
  // The job opens the disk before its first file: a cancel now stops it before anything is written.
  if (*out.job && request.abort->load()) (*out.job)->cancel();
  return out;
}

ViewWorker::ViewWorker(QObject* receiver, std::function<void(ViewResult)> view,
                       std::function<void(FolderResult)> folders, std::function<void(RestoreStart)> restore)
    : receiver_(receiver),
      deliver_view_(std::move(view)),
      deliver_folders_(std::move(folders)),
      deliver_restore_(std::move(restore)) {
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
    pending_restore_.reset();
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

void ViewWorker::submit(RestoreRequest request) {
  {
    std::lock_guard g(lock_);
    pending_restore_ = std::move(request);
  }
  wake_.notify_all();
}

void ViewWorker::run() {
  for (;;) {
    std::optional<ViewRequest> view;
    std::optional<FolderRequest> folders;
    std::optional<RestoreRequest> restore;
    {
      std::unique_lock l(lock_);
      wake_.wait(l, [&] { return stop_ || pending_view_ || pending_folders_ || pending_restore_; });
      if (stop_) return;
      // The folder list is quick: it goes first, so that a long view query does not hold it up; a restore
      // the user asked for goes before a refresh of the list.
      if (pending_folders_)
        folders.swap(pending_folders_);
      else if (pending_restore_)
        restore.swap(pending_restore_);
      else
        view.swap(pending_view_);
    }
    if (restore) {
      auto result = std::make_shared<RestoreStart>(run_restore_start(std::move(*restore)));
      restore.reset();
      QMetaObject::invokeMethod(
          receiver_, [deliver = deliver_restore_, result] { deliver(std::move(*result)); },
          Qt::QueuedConnection);
    } else if (folders) {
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
