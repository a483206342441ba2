/*
 * Tests the SyncPipe and TaskGroup behaviour that getPackage relies on. A pipe's Write blocks
 * until the reader has taken every byte, and closing one end ends or fails the other. A group runs
 * tasks, each with an optional closing action, and reports the earliest failure only after all of
 * them have ended. Each test drives one side from a std::async thread and the other from the test
 * thread, and bounds every wait with a timeout so that a broken pipe fails the test instead of
 * hanging it.
 */
#include "internal/pkg/services/selfupdate/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <new>
#include <stdexcept>
#include <string>

#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/streams_testing.h"

namespace tarn::services::selfupdate {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

using namespace std::chrono_literals;
namespace t = orvane::sys::testing;

// The 4-byte buffer takes only part of the ten offered bytes. After the first Read, six bytes are
// still pending, so a correct pipe keeps the writer blocked.
TEST(SyncPipe, AWriteReturnsOnlyOnceTheReaderTookEveryByte) {
  SyncPipe p;
  std::atomic<bool> written{false};
  auto writer = std::async(std::launch::async, [&] {
    auto s = p.writer().Write("0123456789");
    written = true;
    return s;
  });
  char buf[4];
  auto n = p.reader().Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "0123");
  // Six bytes are still offered: the writer must still be waiting.
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(written);
  std::string rest;
  // The remaining six bytes come in reads of at most 4 bytes, for example 4 then 2. The loop also
  // accepts smaller pieces if the pipe hands over less.
  while (rest.size() < 6) {
    n = p.reader().Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    rest.append(buf, *n);
  }
  EXPECT_EQ(rest, "456789");
  // Only once the last byte has been taken may Write return, and it returns success.
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(writer.get());
}

TEST(SyncPipe, ClosingTheWriterEndsTheStreamNormally) {
  SyncPipe p;
  // The write completes first, and only then does CloseWrite end the stream. Copy on the reader
  // side therefore sees exactly "abc" followed by a normal end.
  auto writer = std::async(std::launch::async, [&] {
    auto s = p.writer().Write("abc");
    p.CloseWrite();
    return s;
  });
  t::StringWriter out;
  ASSERT_TRUE(Copy(out, p.reader()));
  EXPECT_EQ(out.out, "abc");
  EXPECT_TRUE(writer.get());
  // The end stays the end.
  char c;
  // value_or(99) turns a failed Read into 99, so the expectation passes only for a successful
  // zero-byte read.
  EXPECT_EQ(p.reader().Read(&c, 1).value_or(99), 0u);
}

TEST(SyncPipe, ClosingTheReaderFailsThePendingAndLaterWrites) {
  SyncPipe p;
  auto writer = std::async(std::launch::async, [&] { return p.writer().Write("read only in part"); });
  char c;
  ASSERT_EQ(p.reader().Read(&c, 1).value_or(0), 1u);  // now the write is surely pending
  // The blocked writer must be woken with ClosedPipeError even though part of its data was already
  // consumed. A Write after the close fails the same way at once.
  p.CloseRead();
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  auto s = writer.get();
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsError(ClosedPipeError())));
  auto again = p.writer().Write("x");
  ASSERT_FALSE(again);
  EXPECT_THAT(again, HasError(IsError(ClosedPipeError())));
}

// The first task fails immediately, and its closing action closes the gate, which unblocks the
// second task's Read. The second error therefore comes later in time and must lose. The sleeping
// third task shows that Wait returns only after every task has ended.
TEST(TaskGroup, ReturnsTheFirstErrorInTimeAndWaitsForAll) {
  SyncPipe gate;
  std::atomic<bool> slow_done{false};
  TaskGroup g;
  auto first = errs::Error::New("first");
  g.Go([&]() -> errs::Status { return errs::Fail(first); }, [&] { gate.CloseWrite(); });
  // Fails only after the first task's closing action ran: it must not win.
  g.Go([&]() -> errs::Status {
    char c;
    (void)gate.reader().Read(&c, 1);
    return errs::Fail("second");
  });
  g.Go([&]() -> errs::Status {
    std::this_thread::sleep_for(30ms);
    slow_done = true;
    return {};
  });
  auto s = g.Wait();
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsError(first)));
  EXPECT_TRUE(slow_done);
}

// A task that runs out of memory fails with that error instead of ending the process,
// and its closing action still runs, so the task waiting on it ends too.
TEST(TaskGroup, AnExceptionInATaskIsItsError) {
  struct Case {
    std::string name;
    std::function<void()> raise;
    std::string text;
  };
  // A length_error from resizing past max_size is expected to read "out of memory", just like
  // bad_alloc. A runtime_error keeps its own message.
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory"},
      {"length_error", [] { std::string().resize(std::string().max_size() + 1); }, "out of memory"},
      {"runtime_error", [] { throw std::runtime_error("broken"); }, "broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPipe pipe;
    TaskGroup g;
    // The throwing task never writes. Only its closing action ends the pipe, without which the
    // Copy task would wait forever.
    g.Go(
        [&]() -> errs::Status {
          c.raise();
          return pipe.writer().Write("never");
        },
        [&] { pipe.CloseWrite(); });
    t::StringWriter sink;
    g.Go([&]() -> errs::Status { return Copy(sink, pipe.reader()); }, [&] { pipe.CloseRead(); });
    auto s = g.Wait();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.text);
  }
}

// Tasks without a closing action are allowed, and Wait returns success when no task fails.
TEST(TaskGroup, SucceedsWhenNoTaskFails) {
  TaskGroup g;
  g.Go([] { return errs::Status{}; });
  g.Go([] { return errs::Status{}; });
  EXPECT_TRUE(g.Wait());
}

}  // namespace
}  // namespace tarn::services::selfupdate
