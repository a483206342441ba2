// Every public operation of the update service at once, while Run reschedules on
// configuration events and the clock fires the job; meant for ThreadSanitizer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/pkg/services/selfupdate/update_test_support.h"

namespace tarn::services::selfupdate {
namespace {

using namespace std::chrono_literals;
using ::testing::SizeIs;

TEST_F(UpdateTest, OperationsRaceWithRunAndReschedules) {
  config::RuntimeConfig& store = Store(kIdentity37);
  ServeVersion("1.2.3");
  auto sched = std::make_shared<orvane::cron::Scheduler>(clock_);
  auto s = NewUpdater({WithScheduler(sched)});
  auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
  auto run = std::async(std::launch::async, [&s, c = c] { return s->Run(c); });
  // Run subscribes before its first check asks for the index.
  ASSERT_TRUE(server_->WaitRequests(testing::StagePath("current.json"), 1, kUpdateEventTimeout));

  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, c = c] {
      for (int k = 0; k < 2; ++k) {
        auto r = s->Update(c);
        if (r && *r) ++started;
        (void)s->UpdateAvailable();
        (void)s->InProgress();
        (void)s->NextCheck();
        (void)s->CanPause();
      }
    });
  }
  threads.emplace_back([&, c = c] {
    for (int k = 0; k < 10; ++k) {
      store.Publish(config::kUpdateConfigChanged);
      (void)s->NextCheck();
      (void)s->CheckNow(c);
    }
  });
  threads.emplace_back([&] {
    // Each day passes the job's 01:37 and the ten-minute ticker.
    for (int k = 0; k < 3; ++k) clock_->Advance(24h);
  });
  for (std::thread& t : threads) t.join();

  cancel();
  ASSERT_EQ(run.wait_for(kUpdateEventTimeout), std::future_status::ready);
  EXPECT_TRUE(run.get());
  EXPECT_EQ(started.load(), 6);
  EXPECT_GE(super_->Starts().size(), 6u);
  EXPECT_EQ(s->InProgress(), std::make_pair(true, std::string("1.2.3")));
  EXPECT_THAT(sched->Entries(), SizeIs(1));
  EXPECT_EQ(store.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace tarn::services::selfupdate
