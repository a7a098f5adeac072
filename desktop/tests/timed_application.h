// An application object that times every event it delivers on the UI thread.
#pragma once

#include <QElapsedTimer>
#include <QGuiApplication>
#include <cstdint>
#include <string>

namespace velmora::desktop::test {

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
    const bool r = QGuiApplication::notify(receiver, event);
    const int64_t ns = clock.nsecsElapsed();
    --depth_;
    ++events_;
    if (ns > longest_ns_) {
      longest_ns_ = ns;
      longest_type_ = static_cast<int>(event->type());
    }
    return r;
  }

  static TimedApplication* get() { return static_cast<TimedApplication*>(QCoreApplication::instance()); }
  void reset_timing() {
    longest_ns_ = 0;
    longest_type_ = 0;
    events_ = 0;
  }
  int64_t longest_ns() const { return longest_ns_; }
  int longest_type() const { return longest_type_; }
  uint64_t events() const { return events_; }

 private:
  int depth_ = 0;
  int64_t longest_ns_ = 0;
  int longest_type_ = 0;
  uint64_t events_ = 0;
};

}  // namespace velmora::desktop::test
