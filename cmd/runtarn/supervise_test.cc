/*
 * Tests of the supervision loop, run through a Launcher built from the fixture's dependencies. A
 * fake installer counts its calls and can cancel the root context on a chosen call, and the fake
 * daemon acts out whatever behave() last set. Each test then reads the captured log back through
 * story(), breakFailures() and attr(). Every loop runs under runBounded, so a loop that never ends
 * aborts the test binary instead of hanging it.
 */
#include "cmd/runtarn/launcher.h"

#include <atomic>
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/runtarn/entry.h"
#include "cmd/runtarn/supervise_testing.h"
#include "orvane-common/backoff/backoff.h"
#include "orvane-common/notify/notify_testing.h"

namespace runtarn::supervisetest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Reads the duration text of the log ("4.5s", "9m52.25s", "1h0m0s") back.
std::chrono::duration<double> parseDuration(std::string_view text) {
  // Reads a number with stod, then the unit letters up to the next digit. For example, "9m52.25s"
  // gives 9 with unit "m" (540 s), then 52.25 with unit "s", for a total of 592.25 s.
  double total = 0;
  while (!text.empty()) {
    size_t n = 0;
    double v = std::stod(std::string(text), &n);
    text.remove_prefix(n);
    size_t u = 0;
    while (u < text.size() && !std::isdigit(static_cast<unsigned char>(text[u]))) ++u;
    std::string_view unit = text.substr(0, u);
    text.remove_prefix(u);
    if (unit == "h") total += v * 3600;
    else if (unit == "m") total += v * 60;
    else if (unit == "s") total += v;
    else if (unit == "ms") total += v / 1e3;
    else if (unit == "\u00b5s") total += v / 1e6;
    else if (unit == "ns") total += v / 1e9;
    else ADD_FAILURE() << "unit " << unit;
  }
  return std::chrono::duration<double>(total);
}

class SupervisionLoopTest : public SuperviseTest {
 protected:
  void SetUp() override {
    SuperviseTest::SetUp();
    // A single 1ms step with no jitter keeps every retry pause short; the tests that measure
    // pauses install their own policy.
    deps_.restartPolicy = orvane::backoff::NewPolicy({1ms}, 0);
  }

  // Runs the loop from `s_` with a launcher made of the fixture's dependencies.
  int loop(RunOptions opts = {}) {
    const Launcher l = launcher();
    // The lambda holds l and opts by reference, and runBounded blocks until the call returns, so
    // both outlive it.
    return runBounded([&] { return l.mainLoop(s_, opts); });
  }

  // An installer that logs each call, answers `ok` and ends the run on call `stopAt`.
  void installer(bool ok, int stopAt) {
    deps_.installers = [this, ok, stopAt](const orvane::slog::Logger& logger, const orvane::notify::Notifier&) {
      return std::make_unique<FakeInstaller>([this, ok, stopAt, logger](const orvane::ctx::Context& c) {
        EXPECT_EQ(c.state(), root.state()) << "the installer gets the root context";
        int n = ++installs_;
        logger.Info("install", {{"call", n}});
        // Calls are counted from 1, so a stopAt of 0 never matches and the installer never ends
        // the run.
        if (n == stopAt) cancelRoot();
        return ok;
      });
    };
  }

  std::vector<std::string> breakFailures() const {
    std::vector<std::string> out;
    // "?" marks a break record that carries no failures attribute.
    for (const std::string& l : log_->records("taking a break")) out.push_back(attr(l, "failures").value_or("?"));
    return out;
  }

  // The messages of the records that tell the story of the passes, in order.
  std::vector<std::string> story() const {
    std::vector<std::string> out;
    for (const std::string& line : splitLines(log_->text())) {
      std::string msg = attr(line, "msg").value_or("");
      if (msg == "taking a break" || msg == "install" || msg == "child started" ||
          msg == "couldn't start child") {
        out.push_back(msg);
      }
    }
    return out;
  }

  std::atomic<int> installs_{0};
  // With daemonOK true, the first pass runs the daemon without installing; tests set it to false
  // to begin with an installation.
  Supervision s_{.failureCounter = counter(), .daemonOK = true};
};

TEST_F(SupervisionLoopTest, RunsAUsableDaemonUntilStopped) {
  installer(true, 0);
  behave("term:0");
  // The root context is cancelled only once the fake daemon reports it is ready. The stop is
  // therefore one the launcher asked for, and "term:0" exits with 0.
  stopWhenReady(readyPipe());
  EXPECT_EQ(loop(), 0);
  EXPECT_EQ(installs_, 0);
  EXPECT_EQ(s_.failureCounter.get(), 0);
  EXPECT_TRUE(s_.daemonOK);
  EXPECT_FALSE(log_->has("taking a break"));
  EXPECT_TRUE(log_->has("child exited gracefully"));
}

TEST_F(SupervisionLoopTest, RetriesAFailedInstallationAfterGrowingPauses) {
  s_.daemonOK = false;
  installer(false, 3);
  // The loop returns 1 because daemonOK is still false at the end. No break follows the third
  // install, because that call cancelled the root context.
  EXPECT_EQ(loop(), 1);
  EXPECT_EQ(installs_, 3);
  EXPECT_EQ(s_.failureCounter.get(), 3);
  EXPECT_THAT(story(), ElementsAre("install", "taking a break", "install", "taking a break", "install"));
  EXPECT_THAT(breakFailures(), ElementsAre("1", "2"));
  EXPECT_FALSE(log_->has("child started"));
}

TEST_F(SupervisionLoopTest, ReinstallsACrashingDaemonBeforeEachRestart) {
  installer(true, 2);
  behave("exit:0");
  // The stop arrives during the second installation: the start after it fails.
  EXPECT_EQ(loop(), 1);
  EXPECT_THAT(story(), ElementsAre("child started", "taking a break", "install", "child started",
                                   "taking a break", "install", "couldn't start child"));
  EXPECT_THAT(breakFailures(), ElementsAre("1", "2"));
  // The count reaches 3: two unsolicited exits plus the start that failed after the stop.
  EXPECT_EQ(s_.failureCounter.get(), 3);
  EXPECT_EQ(log_->records("child exited gracefully, but unsolicited").size(), 2u);
}

// The service manager follows the passes: each phase as it begins, in order.
TEST_F(SupervisionLoopTest, TellsTheManagerEachPhase) {
  orvane::notify::testing::Receiver manager = listenAsManager();
  installer(true, 2);
  behave("exit:0");
  EXPECT_EQ(loop(), 1);
  const auto running = MatchesRegex("STATUS=running tarnsuper \\(pid [0-9]+\\)");
  EXPECT_THAT(manager.Drain(),
              ElementsAre(running, "STATUS=pausing 1ms after 1 failure", "STATUS=installing tarn", running,
                          "STATUS=pausing 1ms after 2 failures", "STATUS=installing tarn"));
}

TEST_F(SupervisionLoopTest, AGoodRunClearsTheCount) {
  s_.daemonOK = false;
  // The counter starts at 2 and is backed by a file; a good run must reset it to 0 and remove that
  // file.
  s_.failureCounter = counter(2, varDir() + "/failures", logger());
  fs::create_directories(varDir());
  writeFile(varDir() + "/failures", "2");
  installer(true, 0);
  behave("term:0");
  stopWhenReady(readyPipe());
  EXPECT_EQ(loop(), 0);
  EXPECT_THAT(story(), ElementsAre("taking a break", "install", "child started"));
  EXPECT_THAT(breakFailures(), ElementsAre("2"));
  EXPECT_EQ(s_.failureCounter.get(), 0);
  EXPECT_FALSE(fs::exists(varDir() + "/failures"));
}

TEST_F(SupervisionLoopTest, AStopDuringAPauseEndsTheLoopAtOnce) {
  // The pause would last an hour. Cancelling on the break record must end the loop long before
  // runBounded's 60s limit.
  deps_.restartPolicy = orvane::backoff::NewPolicy({std::chrono::hours(1)}, 0.1);
  s_.daemonOK = false;
  s_.failureCounter = counter(1, "");
  installer(true, 0);
  cancelOnRecord("taking a break");
  EXPECT_EQ(loop(), 1);
  EXPECT_EQ(installs_, 0);
  EXPECT_EQ(s_.failureCounter.get(), 1);
}

TEST_F(SupervisionLoopTest, PausesGrowWithFailuresUpToTenMinutes) {
  deps_.restartPolicy = orvane::backoff::NewPolicy(
      {5s, 10s, 30s, std::chrono::minutes(1), std::chrono::minutes(3), std::chrono::minutes(6),
       std::chrono::minutes(10)},
      0.1);
  struct Case {
    int64_t failures;
    double low, high;  // seconds, high not reached
  } cases[] = {{1, 4.5, 5.5}, {2, 9, 11}, {3, 27, 33}, {6, 324, 396}, {7, 540, 660}, {100, 540, 660}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    s_.failureCounter = counter(c.failures, "");
    // Each case gets its own root context, cancelled by the log hook at the break. Since daemonOK
    // stays true, the loop returns 0.
    auto [ctx, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
    log_->onLine([cancel = cancel](const std::string& line) {
      if (line.find("taking a break") != std::string::npos) cancel();
    });
    deps_.rootContext = ctx;
    deps_.rootCancel = cancel;
    // The log builds up across cases, so only the record added by this case is examined.
    const size_t before = log_->records("taking a break").size();
    EXPECT_EQ(loop(), 0);
    auto lines = log_->records("taking a break");
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), HasSubstr("level=DEBUG"));
    EXPECT_EQ(attr(lines.back(), "failures"), std::to_string(c.failures));
    double d = parseDuration(attr(lines.back(), "duration").value_or("")).count();
    EXPECT_GE(d, c.low);
    EXPECT_LT(d, c.high);
  }
}

TEST_F(SupervisionLoopTest, AFailedOverlayEndsTheLoop) {
  fs::remove(binDir() + "/tarnsuper");
  // A non-executable script in place of tarnsuper makes the overlay fail.
  writeFile(binDir() + "/tarnsuper", "#!/bin/sh\n");
  fs::permissions(binDir() + "/tarnsuper", fs::perms(0644));
  installer(true, 0);
  EXPECT_EQ(loop({.overlay = true, .privilegeSeparation = true}), 1);
  EXPECT_TRUE(root.Done());
  EXPECT_EQ(installs_, 0);
  EXPECT_EQ(s_.failureCounter.get(), 0);
  // A failed overlay ends the loop, cancels the root context and leaves daemonOK false, without
  // counting a failure.
  EXPECT_FALSE(s_.daemonOK);
  EXPECT_EQ(log_->records("couldn't overlay the executable").size(), 1u);
}

TEST_F(SupervisionLoopTest, InstallationGoesThroughTheSelfUpdateService) {
  // The service gives up at once on an ended context and reports it as a failure.
  deps_.installers = newSelfUpdateInstaller;
  // The root context is cancelled before the service is asked to install.
  cancelRoot();
  EXPECT_FALSE(launcher().installDaemon());
}

TEST_F(SupervisionLoopTest, EachInstallationGetsAFreshInstaller) {
  int made = 0;
  deps_.installers = [&](const orvane::slog::Logger&, const orvane::notify::Notifier&) {
    ++made;
    // ok is captured when each installer is made, so the first succeeds and the second fails.
    // Different answers from the two calls show that each call builds a new installer.
    return std::make_unique<FakeInstaller>([ok = made == 1](const orvane::ctx::Context&) { return ok; });
  };
  const Launcher l = launcher();
  EXPECT_TRUE(l.installDaemon());
  EXPECT_FALSE(l.installDaemon());
  EXPECT_EQ(made, 2);
}

}  // namespace
}  // namespace runtarn::supervisetest
