/*
 * Tests the Scheduler against a fake clock that starts at 2024-05-10 00:00 UTC, with the time zone
 * forced to UTC so that five-field schedules line up with the At times. Each test adds jobs whose
 * bodies count runs by name in Runs, then starts the scheduler and moves the clock with Set or
 * Advance. It waits for the expected count and stops the scheduler before checking counts and the
 * entries' Prev and Next, because Stop joins every job thread still under way. ScriptedSchedule
 * feeds the parameterised suite next activations that do not move forward; a marker job due later
 * shows that the loop kept running.
 */
#include "orvane-common/cron/scheduler.h"

#include <atomic>
#include <future>
#include <map>

#include <gtest/gtest.h>

#include "orvane-common/cron/scoped_tz.h"

namespace orvane::cron {
namespace {

using namespace std::chrono_literals;

// Bounds every wait for a job or for Stop, so a run that never happens fails the test instead of
// hanging it.
constexpr auto kEventTimeout = 10s;

Time At(int hour, int minute, int second = 0) {
  // 2024-05-10 in UTC
  return std::chrono::sys_days(std::chrono::year(2024) / 5 / 10) + std::chrono::hours(hour) +
         std::chrono::minutes(minute) + std::chrono::seconds(second);
}

// Counts runs per job name and lets a test wait for them.
class Runs {
 public:
  std::function<void()> Job(std::string name) {
    // Captures this, so the Runs object must outlive every scheduler holding the job; each
    // scheduler here is destroyed, and so joins its runs, before its Runs object is.
    return [this, name] {
      std::lock_guard lock(mu_);
      ++counts_[name];
      cv_.notify_all();
    };
  }
  bool WaitFor(const std::string& name, int n) {
    std::unique_lock lock(mu_);
    // Returns false on timeout; operator[] inserts a zero count for a name not yet seen, so
    // waiting before any run is fine.
    return cv_.wait_for(lock, kEventTimeout, [&] { return counts_[name] >= n; });
  }
  int Count(const std::string& name) {
    std::lock_guard lock(mu_);
    return counts_[name];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  ScopedTimeZone tz_{"UTC"};
  // Midnight start: "37 1 * * *" is first due at 01:37 the same day, which the test below checks.
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>(At(0, 0));
  Runs runs_;
};

TEST_F(SchedulerTest, RunsJobWhenTheClockReachesItsActivation) {
  Scheduler s(clock_);
  auto id = s.AddFunc("37 1 * * *", runs_.Job("daily"));
  ASSERT_TRUE(id);
  EXPECT_EQ(s.Entry(*id).Next, At(1, 37));
  s.Start();

  // At one second short of 01:37 the entry is not yet due, because RunDue runs only entries whose
  // Next is not after the clock's now.
  clock_->Set(At(1, 36, 59));
  clock_->Set(At(1, 37));
  ASSERT_TRUE(runs_.WaitFor("daily", 1));
  s.Stop();
  EXPECT_EQ(runs_.Count("daily"), 1);
  EXPECT_EQ(s.Entry(*id).Prev, At(1, 37));
  EXPECT_EQ(s.Entry(*id).Next, At(1, 37) + 24h);
}

TEST_F(SchedulerTest, MissedActivationsRunOnce) {
  Scheduler s(clock_);
  auto id = s.AddFunc("*/15 * * * *", runs_.Job("quarter"));
  ASSERT_TRUE(id);
  auto marker = s.AddFunc("@every 5h", runs_.Job("marker"));
  ASSERT_TRUE(marker);
  s.Start();
  // Both are due after the jump, so both run in the same pass of the loop.
  clock_->Advance(5h);
  ASSERT_TRUE(runs_.WaitFor("marker", 1));
  // Stop joins every run under way, so the quarter-hour job, started in the same pass as the
  // marker, has finished before its count is read.
  s.Stop();
  // Twenty activations (00:15 through 05:00) were missed, yet RunDue starts one run and counts
  // Next from now, 05:00, giving 05:15.
  EXPECT_EQ(runs_.Count("quarter"), 1);
  EXPECT_EQ(s.Entry(*id).Next, At(5, 15));
}

TEST_F(SchedulerTest, RemovedJobDoesNotRunAndReAddedJobDoes) {
  Scheduler s(clock_);
  auto first = s.AddFunc("0 1 * * *", runs_.Job("first"));
  ASSERT_TRUE(first);
  s.Start();
  s.Remove(*first);
  EXPECT_FALSE(s.Entry(*first).Valid());
  auto second = s.AddFunc("0 1 * * *", runs_.Job("second"));
  ASSERT_TRUE(second);
  // Identifiers come from a counter that only grows, so the new entry never takes the removed
  // one's id.
  EXPECT_GT(*second, *first);
  EXPECT_EQ(s.Entries().size(), 1u);

  clock_->Set(At(1, 0));
  ASSERT_TRUE(runs_.WaitFor("second", 1));
  s.Stop();
  EXPECT_EQ(runs_.Count("first"), 0);
}

TEST_F(SchedulerTest, EntriesComeSoonestFirst) {
  Scheduler s(clock_);
  auto late = s.AddFunc("0 3 * * *", [] {});
  // February 30 never occurs, so this entry's Next is zero and Sooner places it last.
  auto never = s.AddFunc("0 0 30 2 *", [] {});
  auto soon = s.AddFunc("0 1 * * *", [] {});
  ASSERT_TRUE(late && never && soon);
  std::vector<Entry> entries = s.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].ID, *soon);
  EXPECT_EQ(entries[1].ID, *late);
  EXPECT_EQ(entries[2].ID, *never);
  EXPECT_EQ(entries[2].Next, Time{});
  EXPECT_FALSE(s.AddFunc("0 0 * *", [] {}));
  EXPECT_FALSE(s.Entry(0).Valid());
}

TEST_F(SchedulerTest, StopWaitsForTheRunningJob) {
  Scheduler s(clock_);
  std::promise<void> started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  ASSERT_TRUE(s.AddFunc("0 1 * * *", [&] {
    started.set_value();
    released.wait();
    finished = true;
  }));
  s.Start();
  clock_->Set(At(1, 0));
  ASSERT_EQ(started.get_future().wait_for(kEventTimeout), std::future_status::ready);

  // Stop runs on another thread because it blocks until the job returns; the returned flag tells
  // whether the job had finished by then.
  auto stopped = std::async(std::launch::async, [&] {
    s.Stop();
    return finished.load();
  });
  // Stop is still waiting for the job; the short wait only gives a wrong Stop the
  // chance to return early.
  EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(stopped.wait_for(kEventTimeout), std::future_status::ready);
  EXPECT_TRUE(stopped.get()) << "Stop returned before the job finished";
}

TEST_F(SchedulerTest, NoRunsAfterStopAndRestartCountsFromNow) {
  Scheduler s(clock_);
  auto id = s.AddFunc("0 * * * *", runs_.Job("hourly"));
  ASSERT_TRUE(id);
  s.Start();
  s.Stop();
  // While stopped the clock passes 01:00 through 05:00; Start recounts Next from 05:30, so none of
  // those runs and 06:00 is the first.
  clock_->Set(At(5, 30));
  s.Start();
  clock_->Set(At(6, 0));
  ASSERT_TRUE(runs_.WaitFor("hourly", 1));
  s.Stop();
  EXPECT_EQ(runs_.Count("hourly"), 1);
  EXPECT_EQ(s.Entry(*id).Prev, At(6, 0));
}

// Answers `first` for any time before it, then whatever `then` makes of the time asked
// about: a stand-in for a faulty or wrapped-round schedule.
class ScriptedSchedule : public Schedule {
 public:
  ScriptedSchedule(Time first, Time (*then)(Time)) : first_(first), then_(then) {}
  Time Next(Time after) const override { return after < first_ ? first_ : then_(after); }

 private:
  Time first_;
  Time (*then_)(Time);
};

struct NextAnswer {
  const char* name;
  Time (*next)(Time after);
};

class AnActivationRunsOnce : public SchedulerTest, public ::testing::WithParamInterface<NextAnswer> {};

// Whatever a schedule answers after its activation, the activation runs once and the
// entry waits for a later one; a marker job due afterwards shows that the loop went on.
TEST_P(AnActivationRunsOnce, WhateverTheScheduleAnswersNext) {
  Scheduler s(clock_);
  // First due at 01:00; after that the parameter supplies the answer, which NextAfter turns into
  // zero because it is not after the time asked about.
  EntryID id = s.AddJob(std::make_shared<ScriptedSchedule>(At(1, 0), GetParam().next), runs_.Job("job"));
  ASSERT_TRUE(s.AddFunc("5 1 * * *", runs_.Job("marker")));
  s.Start();
  clock_->Set(At(1, 0));
  ASSERT_TRUE(runs_.WaitFor("job", 1));
  clock_->Set(At(1, 5));
  ASSERT_TRUE(runs_.WaitFor("marker", 1));
  s.Stop();
  EXPECT_EQ(runs_.Count("job"), 1);
  EXPECT_EQ(s.Entry(id).Prev, At(1, 0));
  EXPECT_EQ(s.Entry(id).Next, Time{}) << "a next activation not after the last is none";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnActivationRunsOnce,
    ::testing::Values(NextAnswer{"TheSameTime", [](Time after) { return after; }},
                      NextAnswer{"AMinuteEarlier", [](Time after) { return after - 1min; }},
                      NextAnswer{"AWrappedRoundTime", [](Time) { return Time{} + 1s; }},
                      NextAnswer{"TheEarliestTime", [](Time) { return Time::min(); }}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(SchedulerTest, AnActivationPastTheClocksRangeNeverRuns) {
  Scheduler s(clock_);
  auto id = s.AddFunc("@every 2562047h", runs_.Job("far"));
  ASSERT_TRUE(id);
  // 2562047 hours after 2024 lies past the clock's range, so the schedule answers zero and the
  // entry has no activation from the start.
  EXPECT_EQ(s.Entry(*id).Next, Time{});
  ASSERT_TRUE(s.AddFunc("@every 1h", runs_.Job("marker")));
  s.Start();
  clock_->Advance(1h);
  ASSERT_TRUE(runs_.WaitFor("marker", 1));
  s.Stop();
  EXPECT_EQ(runs_.Count("far"), 0);
  EXPECT_EQ(s.Entry(*id).Next, Time{});
}

// The real clock: a loop with nothing to do sleeps without a deadline, and adding a
// job wakes it.
TEST(SchedulerRealClock, AddingAJobWakesAnIdleLoop) {
  Runs runs;
  Scheduler s;
  s.Start();
  auto id = s.AddFunc("@every 1s", runs.Job("tick"));
  ASSERT_TRUE(id);
  // Two ticks show that after the first run the loop went back to sleeping until the next
  // activation rather than idling without a deadline.
  ASSERT_TRUE(runs.WaitFor("tick", 2));
  s.Stop();
  Entry e = s.Entry(*id);
  // Next is counted from the time of the pass that ran Prev, never earlier than Prev, so the gap
  // is at least the one-second period.
  EXPECT_GT(e.Next, e.Prev);
  EXPECT_GE(e.Next - e.Prev, 1s);
}

}  // namespace
}  // namespace orvane::cron
