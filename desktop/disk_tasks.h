// Work that may wait for a disk, kept off the UI thread: a scan's start (which reads the source before its
// thread runs), the destination check, the folder made on a confirmed destination, the hex preview, the
// health reports. On a failing disk each read may take many seconds; the window must go on answering
// meanwhile. Each worker runs its tasks one after the other on a thread of its own and hands every answer
// back on the receiver's thread.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmora::desktop {

class DiskTasks {
 public:
  // A task runs on the worker's thread and gives back what is then done on the receiver's thread.
  using Task = std::function<std::function<void()>()>;

  // `receiver` outlives the worker; an answer that arrives after it is gone is dropped.
  DiskTasks(QObject* receiver, const char* thread_name);
  // Waits for the task in hand (a read in flight ends within the reader's bound); tasks not begun are
  // dropped, and no answer is handed over after this.
  ~DiskTasks();
  DiskTasks(const DiskTasks&) = delete;
  DiskTasks& operator=(const DiskTasks&) = delete;

  // A `superseding` task takes the place of any superseding one still waiting (a newer check of the same
  // thing): its answer is the only one that matters, and a backlog of reads of a slow disk would hold it up.
  void submit(Task task, bool superseding = false);
  // True while a task waits or runs, or its answer has not been handed over yet.
  bool busy() const;

 private:
  void run();

  QObject* receiver_;
  std::string name_;
  mutable std::mutex lock_;
  std::condition_variable wake_;
  struct Pending {
    Task task;
    bool superseding = false;
  };
  std::deque<Pending> pending_;
  int unanswered_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace velmora::desktop
