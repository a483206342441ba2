/*
 * Tests the error chain: composed texts, Is matching by identity through wraps, finding typed
 * nodes with As, Join, the empty error, and how CurrentException maps thrown values.
 */
#include "orvane-common/errs/errs.h"

#include <cerrno>
#include <new>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

namespace orvane::errs {
namespace {

// A typed node with a field, used to check that As finds it under two wraps and returns its code.
struct TypedError : Node {
  explicit TypedError(int c) : Node("typed " + std::to_string(c), Error()), code(c) {}
  int code;
};

TEST(Error, WrapKeepsCauseAndComposesText) {
  Error base = Error::FromErrno(ENOENT, "open /var/lib/tarn/runtarn.json");
  Error wrapped = Error::Wrap(base, "load runtime config");
  // ErrnoText lower-cases the system text, so the composed text reads as one sentence.
  EXPECT_EQ(wrapped.Text(), "load runtime config: open /var/lib/tarn/runtarn.json: no such file or directory");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_FALSE(base.Is(wrapped));
  EXPECT_TRUE(IsNotExist(wrapped));
  EXPECT_EQ(wrapped.Errno(), ENOENT);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // This has the same text as Canceled() but is a different node, so IsCanceled must reject it.
  Error lookalike = Error::New("context canceled");
  EXPECT_FALSE(IsCanceled(lookalike));
  EXPECT_TRUE(IsCanceled(Error::Wrap(Canceled(), "download")));
  EXPECT_FALSE(IsDeadlineExceeded(Canceled()));
}

TEST(Error, TypedNodesAreFoundThroughTheChain) {
  Error typed = Error::Make<TypedError>(7);
  Error outer = Error::Wrap(Error::Wrap(typed, "inner"), "outer");
  const TypedError* t = outer.As<TypedError>();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->code, 7);
  EXPECT_EQ(Error::New("x").As<TypedError>(), nullptr);
}

TEST(Error, JoinSeparatesByLineFeedAndSkipsEmpty) {
  Error a = Error::New("first");
  // The empty Error in the middle is skipped, leaving a single line feed.
  Error j = Error::Join({a, Error(), Error::New("second")});
  EXPECT_EQ(j.Text(), "first\nsecond");
  EXPECT_TRUE(j.Is(a));
  EXPECT_FALSE(Error::Join({Error(), Error()}));
}

TEST(Error, EmptyErrorIsFalse) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.Errno(), 0);
  EXPECT_FALSE(IsNotExist(none));
}

TEST(Error, CurrentExceptionTurnsWhatWasThrownIntoAnError) {
  struct Case {
    std::string name;
    void (*raise)();
    std::string text;
    bool outOfMemory;
  };
  const Case cases[] = {
      {"bad_alloc", [] { throw std::bad_alloc(); }, "out of memory", true},
      {"length_error", [] { std::string().reserve(std::string().max_size() + 1); }, "out of memory", true},
      {"runtime_error", [] { throw std::runtime_error("disk on fire"); }, "disk on fire", false},
      {"not an exception", [] { throw 7; }, "unknown exception", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e;
    try {
      c.raise();
    } catch (...) {
      e = CurrentException();
    }
    EXPECT_EQ(e.Text(), c.text);
    // OutOfMemory returns one static node, so identity shows which branch of CurrentException
    // produced the error.
    EXPECT_EQ(e.Is(OutOfMemory()), c.outOfMemory);
  }
}

}  // namespace
}  // namespace orvane::errs
