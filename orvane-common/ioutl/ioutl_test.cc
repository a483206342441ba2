/*
 * Tests LimitedReader and ReadAll against ChunkReader, a source that serves a string in small
 * pieces and records how it was called. The cases pin down the edges of the limit. An input one
 * byte under the limit is read whole, while one of exactly the limit fails with ReadLimitExceeded.
 * A spent or negative allowance stops calls to the source, and a source error passes through
 * without touching the allowance.
 */
#include "orvane-common/ioutl/ioutl.h"
#include "orvane-common/errs/errs_testing.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace orvane::ioutl {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

// Serves `data` in reads of at most `chunk` bytes, then reports the end, or `failAt`'s error.
class ChunkReader : public sys::Reader {
 public:
  ChunkReader(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  errs::Result<size_t> Read(char* buf, size_t len) override {
    ++calls;
    lastLen = len;
    if (fail) return errs::Fail("disk on fire");
    // Serves the smallest of the request, the chunk size and what remains, so it returns 0 once
    // the data is used up.
    size_t n = std::min({len, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  int calls = 0;
  size_t lastLen = 0;
  bool fail = false;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

TEST(LimitedReader, InputShorterThanLimitIsReadToItsEnd) {
  ChunkReader src(std::string(99, 'x'), 7);
  LimitedReader r(src, 100);
  auto all = ReadAll(r);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(all->size(), 99u);
  // 99 bytes, then the zero-byte end, leave 1 of the 100 allowed.
  EXPECT_EQ(r.N, 1);
}

TEST(LimitedReader, InputOfExactlyTheLimitFails) {
  ChunkReader src(std::string(100, 'x'), 7);
  LimitedReader r(src, 100);
  auto all = ReadAll(r);
  ASSERT_FALSE(all);
  EXPECT_THAT(all, HasError(IsError(ReadLimitExceeded())));
  // The error is the bare fixed one, with its plain text.
  EXPECT_EQ(all.error().Text(), "read limit exceeded");
}

TEST(LimitedReader, ReadsNoMoreThanTheAllowanceAndStopsCallingTheSource) {
  ChunkReader src(std::string(50, 'x'), 50);
  LimitedReader r(src, 10);
  char buf[64];
  auto n = r.Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 10u);
  // The source was asked for 10 bytes, not the 64 the caller offered.
  EXPECT_EQ(src.lastLen, 10u);
  EXPECT_EQ(r.N, 0);
  auto again = r.Read(buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_THAT(again, HasError(IsError(ReadLimitExceeded())));
  // The second read failed inside LimitedReader, without a second call to the source.
  EXPECT_EQ(src.calls, 1);
}

TEST(LimitedReader, NegativeAllowanceFailsAtOnce) {
  ChunkReader src("abc", 3);
  LimitedReader r(src, -1);
  char buf[4];
  EXPECT_FALSE(r.Read(buf, sizeof buf));
  EXPECT_EQ(src.calls, 0);
}

TEST(LimitedReader, SourceErrorIsPassedOn) {
  ChunkReader src("abc", 3);
  src.fail = true;
  LimitedReader r(src, 10);
  auto all = ReadAll(r);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().Text(), "disk on fire");
  // The failing read took nothing from the allowance.
  EXPECT_EQ(r.N, 10);
}

}  // namespace
}  // namespace orvane::ioutl
