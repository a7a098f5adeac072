// An application object that times every event it delivers on the UI thread.
#pragma once

#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdint>
#include <ctime>
#include <string>

namespace velmora::desktop::test {

// CPU time the calling thread has used: unlike the clock on the wall, it does not grow while other
// processes of a loaded machine have the cores.
inline int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// Every event is timed twice: on the wall, which shows waits (a lock the UI thread should never wait for),
// and in the UI thread's own CPU time, which shows work.
class TimedApplication : public QGuiApplication {
 public:
  TimedApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}

  bool notify(QObject* receiver, QEvent* event) override {
    // Nested deliveries (an event sent while another is handled) count within their outer one.
    if (depth_++ > 0) {
      const bool r = QGuiApplication::notify(receiver, event);
      --depth_;
      return r;
    }
    QElapsedTimer clock;
    clock.start();
    const int64_t cpu_start = thread_cpu_ns();
    const bool r = QGuiApplication::notify(receiver, event);
    const int64_t cpu = thread_cpu_ns() - cpu_start;
    const int64_t ns = clock.nsecsElapsed();
    --depth_;
    ++events_;
    if (ns > longest_ns_) {
      longest_ns_ = ns;
      longest_type_ = static_cast<int>(event->type());
    }
    if (cpu > longest_cpu_ns_) {
      longest_cpu_ns_ = cpu;
      longest_cpu_type_ = static_cast<int>(event->type());
    }
    return r;
  }

  static TimedApplication* get() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }
  void reset_timing() {
    longest_ns_ = 0;
    longest_type_ = 0;
    longest_cpu_ns_ = 0;
    longest_cpu_type_ = 0;
    events_ = 0;
  }
  int64_t longest_ns() const { return longest_ns_; }
  int longest_type() const { return longest_type_; }
  int64_t longest_cpu_ns() const { return longest_cpu_ns_; }
  int longest_cpu_type() const { return longest_cpu_type_; }
  uint64_t events() const { return events_; }

 private:
  int depth_ = 0;
  int64_t longest_ns_ = 0;
  int longest_type_ = 0;
  int64_t longest_cpu_ns_ = 0;
  int longest_cpu_type_ = 0;
  uint64_t events_ = 0;
};

}  // namespace velmora::desktop::test
