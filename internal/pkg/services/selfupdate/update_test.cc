/*
 * Exercises the update service built by NewUpdater against the fixture's package server, helper
 * service (super_), test clock, installed-version source (installed_) and recording log. Schedule
 * and pause tests call schedule directly and read NextCheck or CanPause, with the clock at
 * 2024-05-10 00:00. Update tests check which timestamps, package directories, helper starts and
 * log lines each outcome leaves. RunTest runs Run on its own thread, then moves the clock and
 * waits for index requests, helper starts or log lines instead of sleeping.
 */
#include "internal/pkg/services/selfupdate/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <future>

#include "internal/pkg/services/selfupdate/update_test_support.h"
#include "orvane-common/errs/errs_testing.h"

namespace tarn::services::selfupdate {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsDeadlineExceededError;
using ::orvane::errs::testing::IsNotExistError;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvane::cron::Time;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// A missing-file error, which Update takes as "nothing installed" and goes ahead, while
// UpdateAvailable returns it as a failure.
errs::Error NotExist() { return errs::Error::FromErrno(ENOENT, "open /state/package.json"); }

// ---------------------------------------------------------------- schedule

TEST_F(UpdateTest, DefaultScheduleComesFromTheIdentity) {
  // The identity fixes the default minute at 37, as the next line asserts.
  Store(kIdentity37);
  auto s = NewUpdater();
  EXPECT_EQ(defaultCronExpression(), "37 1 * * *");
  // Until schedule runs, cronID_ is -1 and NextCheck gives the zero time.
  EXPECT_EQ(s->NextCheck(), Time{}) << "no job before scheduling";
  ASSERT_TRUE(s->schedule(orvane::ctx::Context::Background()));
  // Not paused, so Next counts from now, 00:00, and the first 01:37 falls on the same day.
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 10, 1, 37));
  EXPECT_THAT(log_->Records("invalid cron expression; falling back to default"), IsEmpty());
}

TEST_F(UpdateTest, ConfiguredScheduleOrTheDefaultForInvalidText) {
  struct Case {
    std::string update;  // the "update" record
    Time next;           // NextCheck at 2024-05-10 00:00
    // The log quotes empty values and values with spaces, so those cases carry the quotes; both an
    // empty cron and a record without one log invalid="".
    const char* invalid; // the text reported as invalid, or nullptr
  };
  for (const Case& c : {
           Case{R"({"cron":"*/15 * * * *"})", At(2024, 5, 10, 0, 15), nullptr},
           Case{R"({"cron":"0 3 * * MON"})", At(2024, 5, 13, 3, 0), nullptr},
           Case{R"({"cron":"@every 1h"})", At(2024, 5, 10, 1, 0), nullptr},
           Case{R"({"cron":"61 1 * * *"})", At(2024, 5, 10, 1, 37), "61 1 * * *"},
           Case{R"({"cron":"30 2 * *"})", At(2024, 5, 10, 1, 37), "\"30 2 * *\""},
           Case{R"({"cron":""})", At(2024, 5, 10, 1, 37), "invalid=\"\""},
           Case{R"({})", At(2024, 5, 10, 1, 37), "invalid=\"\""},
       }) {
    SCOPED_TRACE(c.update);
    // A fresh log per case, so each case counts only its own fallback record.
    log_ = std::make_shared<WaitableLog>();
    Store(std::string(kIdentity37) + R"(,"update":)" + c.update);
    auto s = NewUpdater();
    // An invalid text still schedules successfully, because the fallback is scheduled in its
    // place.
    ASSERT_TRUE(s->schedule(orvane::ctx::Context::Background()));
    EXPECT_EQ(s->NextCheck(), c.next);
    auto fallback = log_->Records("invalid cron expression; falling back to default");
    if (c.invalid == nullptr) {
      EXPECT_THAT(fallback, IsEmpty());
      continue;
    }
    ASSERT_THAT(fallback, SizeIs(1));
    EXPECT_THAT(fallback[0], HasSubstr("level=ERROR"));
    EXPECT_THAT(fallback[0], HasSubstr("default=\"37 1 * * *\""));
    EXPECT_THAT(fallback[0], HasSubstr(c.invalid));
    EXPECT_THAT(fallback[0], HasSubstr("error=\"invalid cron expression"));
  }
}

// schedule removes the old entry before adding the new one, so the scheduler always holds exactly
// one job with a new, larger ID.
TEST_F(UpdateTest, RescheduleReplacesTheJob) {
  Store(kIdentity37);
  // A scheduler of the test's own, so its entries can be inspected.
  auto sched = std::make_shared<orvane::cron::Scheduler>(clock_);
  auto s = NewUpdater({WithScheduler(sched)});
  auto c = orvane::ctx::Context::Background();
  ASSERT_TRUE(s->schedule(c));
  ASSERT_THAT(sched->Entries(), SizeIs(1));
  orvane::cron::EntryID first = sched->Entries()[0].ID;
  ASSERT_TRUE(s->schedule(c));
  ASSERT_THAT(sched->Entries(), SizeIs(1));
  EXPECT_GT(sched->Entries()[0].ID, first);
  EXPECT_FALSE(sched->Entry(first).Valid());
}

// ---------------------------------------------------------------- pauses

TEST_F(UpdateTest, PauseMovesTheNextCheckPastItsEnd) {
  // The last check, a day before now, lies within kPauseWindow, so the pause to 2024-05-12 00:00
  // holds and Next counts from its end.
  Store(std::string(kIdentity37) +
        R"(,"timestamps":{"last-update-check":"2024-05-09T00:00:00Z"},)"
        R"("update":{"cron":"37 1 * * *","pause_until":"2024-05-12T00:00:00Z"})");
  auto s = NewUpdater();
  ASSERT_TRUE(s->schedule(orvane::ctx::Context::Background()));
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 12, 1, 37));
  // Once the pause has ended, NextCheck counts from now again, and the same 01:37 follows.
  clock_->Set(At(2024, 5, 12) + 1s);
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 12, 1, 37)) << "after the pause the schedule applies again";
}

TEST_F(UpdateTest, OldCheckVoidsThePause) {
  // The last check is 15 days before now: its window ended 2024-05-09, so the pause is not
  // honoured and CanPause's limit already lies in the past.
  Store(std::string(kIdentity37) +
        R"(,"timestamps":{"last-update-check":"2024-04-25T00:00:00Z"},)"
        R"("update":{"cron":"37 1 * * *","pause_until":"2024-05-11T00:00:00Z"})");
  auto s = NewUpdater();
  ASSERT_TRUE(s->schedule(orvane::ctx::Context::Background()));
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 10, 1, 37));
  EXPECT_EQ(s->CanPause(), std::make_pair(false, Time{}));
}

TEST_F(UpdateTest, PauseUntilTheClocksEndLeavesNoNextCheck) {
  // The first activation after the pause would lie beyond what the clock can
  // hold; the schedule then has none rather than an overflowed one.
  Store(std::string(kIdentity37) +
        R"(,"timestamps":{"last-update-check":"2024-05-09T00:00:00Z"},)"
        R"("update":{"cron":"37 1 * * *","pause_until":"2262-04-11T23:47:15.999999999Z"})");
  auto s = NewUpdater();
  ASSERT_TRUE(s->schedule(orvane::ctx::Context::Background()));
  // The zero time is also what NextCheck gives with no job at all.
  EXPECT_EQ(s->NextCheck(), Time{});
}

TEST_F(UpdateTest, CanPauseWithinFourteenDaysOfTheLastCheck) {
  struct Case {
    const char* timestamps;
    bool can;
    Time until;
  };
  // The check time plus 14 days is the limit; the pause is allowed while now, 2024-05-10, is not
  // past it. For 04-26 the limit equals now and the pause is still allowed; for 04-25 23:59:59 the
  // limit is one second short. With no stored time, CanPause returns false at once.
  for (const Case& c : {
           Case{"", false, Time{}},
           Case{R"("last-update-check":"2024-05-07T00:00:00Z")", true, At(2024, 5, 21)},
           Case{R"("last-update-check":"2024-04-26T00:00:00Z")", true, At(2024, 5, 10)},
           Case{R"("last-update-check":"2024-04-25T23:59:59Z")", false, Time{}},
           Case{R"("last-update-check":"2024-04-25T00:00:00Z")", false, Time{}},
           Case{R"("last-update-check":"2024-05-11T00:00:00Z")", true, At(2024, 5, 25)},
           // Stored times at the ends of the clock's range: the window's end stays at
           // the clock's last instant instead of wrapping round into the past.
           Case{R"("last-update-check":"2262-04-11T23:47:15.999999999Z")", true, Time::max()},
           Case{R"("last-update-check":"1677-09-21T00:12:45Z")", false, Time{}},
           Case{R"("last-update-check":"1704-05-01T10:20:30.123456789+02:00")", false, Time{}},
       }) {
    SCOPED_TRACE(c.timestamps);
    // No identity is needed; CanPause reads only the stored timestamp and the clock.
    Store(std::string(R"("timestamps":{)") + c.timestamps + "}");
    auto s = NewUpdater();
    EXPECT_EQ(s->CanPause(), std::make_pair(c.can, c.until));
  }
}

// ---------------------------------------------------------------- checks

TEST_F(UpdateTest, UpdateAvailableFollowsTheLastCheck) {
  Store(kIdentity37);
  installed_ = std::string("1.0.0");
  auto s = NewUpdater();
  // Before any check latest_ is empty, so UpdateAvailable returns the empty result without asking
  // for the installed version.
  auto none = s->UpdateAvailable();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Available);
  EXPECT_EQ(none->Version, "");

  ServeVersion("1.2.3");
  // CheckNow stores the index's 1.2.3 in latest_; it differs from the installed 1.0.0.
  ASSERT_TRUE(s->CheckNow(orvane::ctx::Context::Background()));
  auto newer = s->UpdateAvailable();
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->Available);
  EXPECT_EQ(newer->Version, "1.2.3");

  ServeVersion("1.0.0");
  ASSERT_TRUE(s->CheckNow(orvane::ctx::Context::Background()));
  auto same = s->UpdateAvailable();
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->Available);
  EXPECT_EQ(same->Version, "1.0.0");
  // check only replaces latest_; only Update's markChecked stores the last-check timestamp.
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdateCheck), Time{}) << "checks store no timestamp";
}

TEST_F(UpdateTest, UpdateAvailableReportsAMissingVersionFile) {
  Store(kIdentity37);
  installed_ = errs::Fail(NotExist());
  auto s = NewUpdater();
  ServeVersion("1.2.3");
  ASSERT_TRUE(s->CheckNow(orvane::ctx::Context::Background()));
  auto r = s->UpdateAvailable();
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(IsNotExistError()));
  EXPECT_THAT(log_->Records("get current package version"), SizeIs(1));

  // Update goes ahead all the same, and afterwards nothing more is "available".
  auto u = s->Update(orvane::ctx::Context::Background());
  // The same missing-version error lets Update go ahead.
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_TRUE(*u);
  EXPECT_THAT(log_->Records("no package version found"), SizeIs(1));
  auto after = s->UpdateAvailable();
  ASSERT_TRUE(after);
  // version_ is now set, so UpdateAvailable returns the empty result early and never reads the
  // still-failing version source.
  EXPECT_FALSE(after->Available);
}

// The stopped server makes the check hit kCheckTimeout; the bounds of 9 s to 25 s leave slack for
// timer granularity and slow machines.
TEST_F(UpdateTest, CheckNowGivesUpAfterTenSeconds) {
  Store(kIdentity37);
  auto s = NewUpdater();
  ServeVersion("1.2.3");
  ASSERT_TRUE(s->CheckNow(orvane::ctx::Context::Background()));
  server_->Stop();

  auto start = std::chrono::steady_clock::now();
  auto r = s->CheckNow(orvane::ctx::Context::Background());
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(IsDeadlineExceededError()));
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 25s);
  auto still = s->UpdateAvailable();
  ASSERT_TRUE(still);
  // check returns before touching latest_ when the fetch fails.
  EXPECT_EQ(still->Version, "1.2.3") << "a failed check keeps what the last one saw";
}

// ---------------------------------------------------------------- updates

TEST_F(UpdateTest, EqualVersionIsNoUpdate) {
  Store(kIdentity37);
  installed_ = std::string("1.2.3");
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  // Equal versions return false after markChecked, before the package is fetched or version_ is
  // set.
  auto r = s->Update(orvane::ctx::Context::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  ASSERT_THAT(log_->Records("no update available"), SizeIs(1));
  // That record goes through logger_, not the version-tagged `log`, so it carries no version
  // fields.
  EXPECT_THAT(log_->Records("no update available")[0], Not(HasSubstr("Version")));
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdateCheck), clock_->Now());
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdate), Time{});
  EXPECT_THAT(super_->Starts(), IsEmpty());
  EXPECT_THAT(PackageDirs(), IsEmpty());
  EXPECT_EQ(s->InProgress(), std::make_pair(false, std::string()));
  // Update fetches the index once itself, and Run is not running here.
  EXPECT_EQ(server_->CountRequests(testing::StagePath("current.json")), 1u);
}

TEST_F(UpdateTest, OlderIndexVersionStartsTheUpdateProgram) {
  Store(kIdentity37);
  // Versions are compared only for inequality, so an older index version still starts an update.
  installed_ = std::string("2.0.0");
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  // A context with a deadline, to show it is not the one handed to StartCommand.
  auto [c, cancel] = orvane::ctx::WithTimeout(orvane::ctx::Context::Background(), 1h);
  auto r = s->Update(c);
  cancel();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(*r);

  auto starts = super_->Starts();
  ASSERT_THAT(starts, SizeIs(1));
  // The package is unpacked under the fixture's root_ /tmp, and its helpers/update is started with
  // no arguments.
  EXPECT_THAT(starts[0].program, HasSubstr(root_ + "/tmp/"));
  EXPECT_TRUE(starts[0].program.ends_with("/helpers/update"));
  EXPECT_THAT(starts[0].args, IsEmpty());
  EXPECT_TRUE(starts[0].executable);
  EXPECT_TRUE(starts[0].neverCancelled) << "the caller's context is not handed on";
  // Release leaves the directory to the started program.
  EXPECT_TRUE(fs::exists(starts[0].program)) << "the started program keeps its directory";

  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdate), clock_->Now());
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdateCheck), clock_->Now());
  EXPECT_EQ(s->InProgress(), std::make_pair(true, std::string("1.2.3")));
  auto line = log_->Records("starting self-update");
  ASSERT_THAT(line, SizeIs(1));
  EXPECT_THAT(line[0], HasSubstr("level=INFO"));
  EXPECT_THAT(line[0], HasSubstr("latestVersion=1.2.3"));
  // The record carries both fields that `log` gathered.
  EXPECT_THAT(line[0], HasSubstr("currentVersion=2.0.0"));
  // Both timestamps reached the file.
  auto reloaded = config::loadRuntimeConfig(config::Runtime().Path());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ((*reloaded)->Timestamp(config::kLastUpdate), clock_->Now());
}

TEST_F(UpdateTest, FailedStartRemovesThePackageAndStoresNoTimestamp) {
  Store(kIdentity37);
  ServeVersion("1.2.3");
  // The package is fetched and unpacked before the start fails.
  super_->FailWith(errs::Error::New("helper refused"));
  auto s = NewUpdater();
  auto r = s->Update(orvane::ctx::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "helper refused");
  EXPECT_THAT(super_->Starts(), SizeIs(1));
  // Without Release, the package directory is gone once Update returns.
  EXPECT_THAT(PackageDirs(), IsEmpty());
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdate), Time{});
  // The failed start returns before markChecked, so neither timestamp is stored.
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdateCheck), Time{});
}

TEST_F(UpdateTest, WithoutAHelperServiceNothingStarts) {
  Store(kIdentity37);
  ServeVersion("1.2.3");
  // An option that clears the helper service, leaving `started` at its initial failure.
  std::vector<Option> none = {[](ServiceSettings& s) { s.superService.reset(); }};
  auto s = NewUpdater(none);
  auto r = s->Update(orvane::ctx::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "no privileged helper service");
  EXPECT_THAT(PackageDirs(), IsEmpty());
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdateCheck), Time{});
}

TEST_F(UpdateTest, FailuresBeforeTheStartLeaveNothing) {
  Store(kIdentity37);
  auto s = NewUpdater();

  // An unreadable version file other than a missing one stops the update.
  installed_ = errs::Fail(errs::Error::New("read limit exceeded"));
  ServeVersion("1.2.3");
  auto r = s->Update(orvane::ctx::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "read limit exceeded");
  EXPECT_THAT(log_->Records("get current package version"), SizeIs(1));
  // This error returns before version_ is set.
  EXPECT_EQ(s->InProgress().first, false);

  // A package whose signature does not match.
  installed_ = std::string("1.0.0");
  auto pkg = Package({archive::testing::File("helpers/update", "#!/bin/sh\n", 0755)}, true, "1.2.3");
  // Flipping one bit of the signature makes the package fail verification in getPackage.
  pkg.signature[0] ^= 1;
  Serve(pkg);
  r = s->Update(orvane::ctx::Context::Background());
  ASSERT_FALSE(r);

  EXPECT_THAT(super_->Starts(), IsEmpty());
  EXPECT_THAT(PackageDirs(), IsEmpty());
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdate), Time{});
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdateCheck), Time{});
}

TEST_F(UpdateTest, SecondUpdateWarnsAndGoesAhead) {
  Store(kIdentity37);
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  // No version is set for installed_ here, and both updates go ahead.
  auto first = s->Update(orvane::ctx::Context::Background());
  ASSERT_TRUE(first && *first);
  ServeVersion("1.2.4");
  auto second = s->Update(orvane::ctx::Context::Background());
  ASSERT_TRUE(second && *second);

  auto warn = log_->Records("update already in progress");
  ASSERT_THAT(warn, SizeIs(1));
  EXPECT_THAT(warn[0], HasSubstr("level=WARN"));
  // version_ still holds the first update's 1.2.3 when the warning is logged, and is then
  // overwritten with 1.2.4.
  EXPECT_THAT(warn[0], HasSubstr("version=1.2.3"));
  EXPECT_THAT(super_->Starts(), SizeIs(2));
  EXPECT_THAT(PackageDirs(), SizeIs(2)) << "each update has a directory of its own";
  EXPECT_EQ(s->InProgress(), std::make_pair(true, std::string("1.2.4")));
}

TEST_F(UpdateTest, ReadOnlyStoreKeepsTheResult) {
  // A store whose writes fail, so both SetTimestamp calls log errors while Update still returns
  // true.
  Store(kIdentity37, /*writable=*/false);
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  auto r = s->Update(orvane::ctx::Context::Background());
  ASSERT_TRUE(r && *r);
  auto update = log_->Records("set last update timestamp");
  auto check = log_->Records("set last update check timestamp");
  ASSERT_THAT(update, SizeIs(1));
  ASSERT_THAT(check, SizeIs(1));
  EXPECT_THAT(check[0], HasSubstr("read-only runtime configuration"));
  // The read still gives the new time: the record changes in memory even though the write failed.
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdateCheck), clock_->Now());
}

// ---------------------------------------------------------------- Run

class RunTest : public UpdateTest {
 protected:
  // Run gets a cancellable context; cancel_ is kept so StopRun and TearDown can end it.
  void StartRun(serviceImpl& s) {
    auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
    cancel_ = cancel;
    run_ = std::async(std::launch::async, [this, &s, c = c] {
      clock_->WatchThisThread();
      return s.Run(c);
    });
  }
  void StopRun() {
    cancel_();
    ASSERT_EQ(run_.wait_for(kUpdateEventTimeout), std::future_status::ready);
    // Run returns an empty, successful Status after its context ends.
    EXPECT_TRUE(run_.get());
  }
  void TearDown() override {
    // Stops a Run that a failed assertion left going; run_.get() in StopRun invalidates the
    // future, so Run is never stopped twice.
    if (run_.valid()) StopRun();
    UpdateTest::TearDown();
  }
  size_t IndexRequests() const { return server_->CountRequests(testing::StagePath("current.json")); }

  orvane::ctx::CancelFunc cancel_;
  std::future<errs::Status> run_;
};

// The period is written out, not taken from the constant, so that a changed period fails.
TEST_F(RunTest, ChecksAtOnceAndEveryTenMinutes) {
  Store(kIdentity37);
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  StartRun(*s);
  // The first request comes from Run's firstCheck thread.
  ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), 1, kUpdateEventTimeout));
  for (size_t checks = 1; checks <= 2; ++checks) {
    SCOPED_TRACE(checks);
    // The loop has acted on the last millisecond of the period: no check yet.
    ASSERT_TRUE(clock_->AdvanceAndWaitForLoop(10min - 1ms));
    EXPECT_EQ(IndexRequests(), checks) << "checked before ten minutes had passed";
    // The last millisecond reaches nextTick: one check runs, and nextTick advances by exactly one
    // period, since none were missed.
    clock_->Advance(1ms);
    ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), checks + 1, kUpdateEventTimeout));
  }
  StopRun();
  EXPECT_EQ(IndexRequests(), 3u);
  // The ticker calls check, which never calls Update.
  EXPECT_THAT(super_->Starts(), IsEmpty()) << "checks never update";
  auto available = s->UpdateAvailable();
  ASSERT_TRUE(available);
  EXPECT_TRUE(available->Available);
}

TEST_F(RunTest, JobUpdatesAtItsTime) {
  Store(kIdentity37);
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  StartRun(*s);
  ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), 1, kUpdateEventTimeout));
  // The job is scheduled before the first check starts, so NextCheck already shows 01:37.
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 10, 1, 37));
  clock_->Set(At(2024, 5, 10, 1, 37));
  ASSERT_TRUE(super_->WaitStarts(1));
  StopRun();
  EXPECT_EQ(s->InProgress(), std::make_pair(true, std::string("1.2.3")));
  // After the job fires, the schedule's next activation is the following day.
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 11, 1, 37));
}

TEST_F(RunTest, PausedJobOnlyLogs) {
  Store(std::string(kIdentity37) +
        R"(,"timestamps":{"last-update-check":"2024-05-09T00:00:00Z"},)"
        R"("update":{"cron":"37 1 * * *","pause_until":"2024-05-12T00:00:00Z"})");
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  StartRun(*s);
  ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), 1, kUpdateEventTimeout));
  // The job fires but UpdateChecksPausedAt reports the pause, so it logs and returns before
  // Update.
  clock_->Set(At(2024, 5, 10, 1, 37));
  ASSERT_TRUE(log_->WaitFor("self-update paused"));
  clock_->Set(At(2024, 5, 11, 1, 37));
  ASSERT_TRUE(log_->WaitFor("self-update paused", 2));
  StopRun();
  auto paused = log_->Records("self-update paused");
  EXPECT_THAT(paused[0], HasSubstr("level=INFO"));
  // The pause end is logged with milliseconds in UTC.
  EXPECT_THAT(paused[0], HasSubstr("until=2024-05-12T00:00:00.000Z"));
  EXPECT_THAT(super_->Starts(), IsEmpty());
}

TEST_F(RunTest, UpdateConfigEventReschedules) {
  // Store returns the store that Run subscribes to, kept for Publish and SubscriberCount.
  config::RuntimeConfig& subscribed = Store(std::string(kIdentity37) + R"(,"update":{"cron":"*/15 * * * *"})");
  auto sched = std::make_shared<orvane::cron::Scheduler>(clock_);
  auto s = NewUpdater({WithScheduler(sched)});
  StartRun(*s);
  ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), 1, kUpdateEventTimeout));
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 10, 0, 15));
  ASSERT_THAT(sched->Entries(), SizeIs(1));
  const orvane::cron::EntryID before = sched->Entries()[0].ID;

  // The daemon changed the record; the store that Run subscribed to announces it, first
  // with every other code. The loop takes all of them before it comes round with the
  // moved clock.
  Store(std::string(kIdentity37) + R"(,"update":{"cron":"not a schedule"})");
  // Every code except kUpdateConfigChanged is taken from the queue and ignored.
  for (config::RuntimeConfigEvent code : {0, 1, 2, 3, 5, 255}) subscribed.Publish(code);
  // Advancing the clock wakes the loop through ClockWaker; waiting for the loop ensures the queued
  // events were drained first.
  ASSERT_TRUE(clock_->AdvanceAndWaitForLoop(1s));
  EXPECT_THAT(log_->Records("invalid cron expression; falling back to default"), IsEmpty())
      << "only code 4 reschedules";
  ASSERT_THAT(sched->Entries(), SizeIs(1));
  EXPECT_EQ(sched->Entries()[0].ID, before) << "only code 4 reschedules";

  // Now schedule rereads the record, fails to parse it and falls back to 01:37.
  subscribed.Publish(config::kUpdateConfigChanged);
  ASSERT_TRUE(log_->WaitFor("invalid cron expression; falling back to default"));
  EXPECT_EQ(s->NextCheck(), At(2024, 5, 10, 1, 37));
  ASSERT_THAT(sched->Entries(), SizeIs(1));
  // The scheduler hands out the next ID to the replacement, and the old entry is gone.
  EXPECT_EQ(sched->Entries()[0].ID, before + 1);
  EXPECT_FALSE(sched->Entry(before).Valid());
  StopRun();
  EXPECT_EQ(subscribed.SubscriberCount(), 0u) << "Run unsubscribes from the store it subscribed to";
}

TEST_F(RunTest, ReturnsOnlyAfterTheRunningJob) {
  Store(kIdentity37);
  ServeVersion("1.2.3");
  auto s = NewUpdater();
  // Hold keeps StartCommand from returning, so the job stays running.
  super_->Hold(true);
  StartRun(*s);
  ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), 1, kUpdateEventTimeout));
  clock_->Set(At(2024, 5, 10, 1, 37));
  ASSERT_TRUE(super_->WaitStarts(1));
  cancel_();
  // The short wait only gives a wrong Run the chance to return early.
  EXPECT_EQ(run_.wait_for(50ms), std::future_status::timeout);
  super_->Hold(false);
  StopRun();
  // The released job finished Update and stored the update timestamp before Run returned.
  EXPECT_EQ(config::Runtime().Timestamp(config::kLastUpdate), clock_->Now());
}

TEST_F(RunTest, UnsubscribesWhenDone) {
  config::RuntimeConfig& rt = Store(kIdentity37);
  size_t before = rt.SubscriberCount();
  auto s = NewUpdater();
  StartRun(*s);
  ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), 1, kUpdateEventTimeout));
  StopRun();
  // Run removes the queue it subscribed, restoring the count from before it started.
  EXPECT_EQ(rt.SubscriberCount(), before);
}

}  // namespace
}  // namespace tarn::services::selfupdate
