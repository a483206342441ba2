/*
 * Tests contexts end to end through cancel functions, deadlines, propagation from parent to child
 * and Poll, using real threads and pipes.
 */
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs_testing.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

namespace orvane::ctx {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsCanceledError;
using ::orvane::errs::testing::IsDeadlineExceededError;

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_EQ(bg.PollTimeoutMs(), -1);
}

TEST(Context, CancelEndsChildrenAndWakesPollers) {
  auto [parent, cancel] = WithCancel(Context::Background());
  auto [child, child_cancel] = WithCancel(parent);
  // Cancelling the parent from another thread 20ms later checks that a Wait blocked on the child
  // wakes through the child's eventfd.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  errs::Error e = Wait(child);
  t.join();
  EXPECT_THAT(e, IsCanceledError());
  EXPECT_TRUE(parent.Done());
  cancel();  // a second cancel is harmless
  child_cancel();
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The parent has already ended, so Derive starts the child cancelled with the parent's error
  // despite its one-hour timeout.
  auto [child, cc] = WithTimeout(parent, 1h);
  EXPECT_THAT(child.Err(), IsCanceledError());
  pollfd none[1] = {{-1, 0, 0}};
  // poll ignores the pollfd with fd -1, and the context's error comes back before any wait.
  auto r = Poll(child, none);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(IsCanceledError()));
}

TEST(Context, DeadlineEndsWaitWithDeadlineError) {
  auto [c, cancel] = WithTimeout(Context::Background(), 30ms);
  auto start = Clock::now();
  auto s = Sleep(c, 10s);
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsDeadlineExceededError()));
  // The bound is loose on purpose: it only shows that the 30ms deadline, not the 10s sleep, ended
  // the wait.
  EXPECT_LT(Clock::now() - start, 5s);
  // A child's deadline never outlives its parent's.
  auto [child, cc] = WithTimeout(c, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(Context, PollReportsReadyDescriptorBeforeCancel) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(write(p[1], "x", 1), 1);
  auto [c, cancel] = WithCancel(Context::Background());
  pollfd fds[1] = {{p[0], POLLIN, 0}};
  auto r = Poll(c, fds);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
  EXPECT_TRUE(fds[0].revents & POLLIN);
  // With no descriptors and a 1ms timeout, Poll returns 0 rather than an error while the context
  // is live.
  auto t = Poll(c, {}, 1ms);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, 0);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace orvane::ctx
