// The failure counter of the supervision loop, optionally persisted in a file.
#pragma once

#include <cstdint>
#include <string>

#include "orvane-common/errs/errs.h"
#include "orvane-common/slog/slog.h"

namespace runtarn {

// Consecutive failed passes. File errors are reported on `logger` (and standard
// error) and otherwise ignored: the count in memory is always right.
class counter {
 public:
  counter() = default;
  counter(int64_t cnt, std::string fileName, orvane::slog::Logger logger = {})
      : cnt_(cnt), fileName_(std::move(fileName)), logger_(std::move(logger)) {}

  int64_t get() const { return cnt_; }
  [[nodiscard]] orvane::errs::Status increment();
  [[nodiscard]] orvane::errs::Status reset();
  const std::string& fileName() const { return fileName_; }

 private:
  int64_t cnt_ = 0;
  std::string fileName_;  // empty: the count lives in memory only
  orvane::slog::Logger logger_;
};

struct NewCounterResult {
  counter c;
  orvane::errs::Error err;
};
// A counter read from `fileName`, or one in memory when the name is empty; it
// reports on `logger`.
NewCounterResult newCounter(const orvane::slog::Logger& logger, std::string fileName);

}  // namespace runtarn
