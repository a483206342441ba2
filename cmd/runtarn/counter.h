// The failure counter of the supervision loop, optionally persisted in a file.
#pragma once

#include <cstdint>
#include <string>

#include "orvane-common/errs/errs.h"

namespace runtarn {

class counter {
 public:
  counter() = default;
  counter(int64_t cnt, std::string fileName) : cnt_(cnt), fileName_(std::move(fileName)) {}

  int64_t get() const { return cnt_; }
  [[nodiscard]] orvane::errs::Status increment();
  [[nodiscard]] orvane::errs::Status reset();
  const std::string& fileName() const { return fileName_; }

 private:
  int64_t cnt_ = 0;
  std::string fileName_;
};

struct NewCounterResult {
  counter c;
  orvane::errs::Error err;
};
// A counter read from `fileName`, or one in memory when the name is empty.
NewCounterResult newCounter(std::string fileName);

}  // namespace runtarn
