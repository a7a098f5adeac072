// The desktop tests run in one application object, offscreen with the software renderer, as the rescue
// environment draws. Every event the application dispatches is timed, so that a test can tell how long the
// UI thread was kept from its next event.
#include <gtest/gtest.h>
#include <QGuiApplication>

#include "startup.h"
#include "timed_application.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qputenv("QT_QUICK_BACKEND", "software");
  velmora::desktop::test::TimedApplication app(argc, argv);
  velmora::desktop::prepare_toolkit();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
