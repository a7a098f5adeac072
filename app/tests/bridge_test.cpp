/*
 * Drives a Bridge with small command sinks and checks the answers it signals back. Each test makes
 * its bridge through the fixture, which records every answer with the thread it arrived on. The
 * tests then run the Qt event loop by hand, because answers are delivered as events and not inside
 * invoke.
 */
#include "bridge.h"

#include <chrono>
#include <thread>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include "qt_print.h"

namespace velmora::shell {
namespace {

struct Answer {
  QString id;
  bool ok;
  QString json;
  QThread* thread;
};

class BridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // QCoreApplication keeps references to argc and argv for its whole life, so these must be
    // static.
    static int argc = 1;
    static char name[] = "velmora_shell_tests";
    static char* argv[] = {name, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }

  std::unique_ptr<Bridge> make(CommandSink sink, PermissionSet permissions = {}) {
    auto bridge =
        std::make_unique<Bridge>(std::move(sink), QStringLiteral("main"), std::move(permissions), nullptr);
    // With no context object the lambda runs on the thread that emits the signal, so currentThread
    // shows where the bridge emitted. It captures the fixture, which must outlive the bridge.
    QObject::connect(bridge.get(), &Bridge::replied, [this](const QString& id, bool ok, const QString& json) {
      answers.push_back({id, ok, json, QThread::currentThread()});
    });
    return bridge;
  }

  // Runs the event loop until `count` answers are in, for at most five seconds.
  void wait_for(size_t count) {
    QElapsedTimer t;
    t.start();
    while (answers.size() < count && t.elapsed() < 5000) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A failed ASSERT here leaves only this helper and the test body goes on, so callers that
    // index the answers check again or loop over the actual size.
    ASSERT_EQ(answers.size(), count);
  }

  std::vector<Answer> answers;
};

TEST_F(BridgeTest, AnswersFromAnyThreadReachThePageOnTheGuiThreadOnce) {
  std::vector<std::thread> workers;
  auto bridge = make([&](std::string_view name, const nlohmann::json& args, CommandReply reply) {
    if (name == "later") {
      // The number is copied out of args because the thread can run after the sink has returned
      // and args is gone.
      workers.emplace_back([reply, n = args.at("n").get<int>()] {
        reply(true, std::to_string(n));
        reply(false, "\"second answer\"");  // never reaches the page
      });
      return true;
    }
    if (name == "now") {
      reply(true, "null");
      return true;
    }
    return false;
  });
  bridge->invoke("a", "later", R"({"n":7})");
  bridge->invoke("b", "now", "{}");
  // No answer is given inside the call, even for a command that answered at once.
  EXPECT_TRUE(answers.empty());
  wait_for(2);
  // After the joins both replies of the worker have been made, so one more round of events would
  // bring a wrongly passed second answer to light.
  for (auto& w : workers) w.join();
  QCoreApplication::processEvents();
  ASSERT_EQ(answers.size(), 2u);
  for (const Answer& a : answers) {
    EXPECT_EQ(a.thread, QCoreApplication::instance()->thread());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.json, a.id == "a" ? "7" : "null");
  }
}

TEST_F(BridgeTest, TheShellsOwnFailuresArePlainText) {
  auto bridge = make([](std::string_view name, const nlohmann::json&, CommandReply) -> bool {
    if (name == "throws") throw std::runtime_error("boom");
    return false;
  });
  bridge->invoke("1", "scan_progres", "{}");
  bridge->invoke("2", "throws", "{}");
  bridge->invoke("3", "x", "[1]");
  bridge->invoke("4", "x", "{not json");
  bridge->facility("5", "opener.open_path", R"({"path":"/tmp"})");
  bridge->facility("6", "shell.exec", "{}");
  wait_for(6);
  // Entries follow the order of the calls, ids 1 to 6. The nullptr stands for broken JSON, whose
  // message ends in the parser's own words, so only its beginning is compared. Call 5 is refused
  // because make was given no permissions.
  const char* expected[] = {
      R"("Command scan_progres not found")",
      R"("command throws failed: boom")",
      R"("invalid args for command `x`: the arguments are not an object")",
      nullptr,
      R"("opener.open_path not allowed on window main")",
      R"("unknown shell operation shell.exec")",
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_FALSE(answers[i].ok);
    EXPECT_EQ(answers[i].id, QString::number(i + 1));
    if (expected[i])
      EXPECT_EQ(answers[i].json.toStdString(), expected[i]);
    else
      EXPECT_TRUE(answers[i].json.startsWith("\"invalid args for command `x`: "))
          << answers[i].json.toStdString();
  }
}

TEST_F(BridgeTest, AnAnswerAfterTheBridgeIsGoneIsDropped) {
  // Declared outside the sink so that the reply outlives the bridge and can be called from another
  // thread after the reset.
  CommandReply kept;
  auto bridge = make([&](std::string_view, const nlohmann::json&, CommandReply reply) {
    kept = std::move(reply);
    return true;
  });
  bridge->invoke("x", "slow", "{}");
  bridge.reset();
  std::thread([&] { kept(true, "1"); }).join();
  QCoreApplication::processEvents();
  EXPECT_TRUE(answers.empty());
}

}  // namespace
}  // namespace velmora::shell
