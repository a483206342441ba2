// In-memory byte streams for tests of readers and writers.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "orvane-common/sys/sys.h"

namespace orvane::sys::testing {

// Reads `data`, at most `chunk` bytes per call, then an optional failure instead of
// the end of the stream.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data, size_t chunk = SIZE_MAX, orvane::errs::Error fail_at_end = {})
      : data_(std::move(data)), chunk_(chunk), fail_(std::move(fail_at_end)) {}
  orvane::errs::Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min({len, chunk_, data_.size() - pos_});
    if (n == 0 && fail_) return orvane::errs::Fail(fail_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t chunk_;
  orvane::errs::Error fail_;
};

class StringWriter : public Writer {
 public:
  orvane::errs::Status Write(std::string_view data) override {
    out.append(data);
    return {};
  }
  std::string out;
};

}  // namespace orvane::sys::testing
