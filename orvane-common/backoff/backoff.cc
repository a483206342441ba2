/*
 * Turns a retry index into a pause. A Policy holds a non-empty list of base durations and a
 * deviation; Duration clamps the index to the last entry, and jitter scales that entry by a random
 * factor. Every draw comes from one process-wide 64-bit Mersenne Twister, which is seeded from
 * eight random_device values on first use and guarded by a mutex.
 */
#include "orvane-common/backoff/backoff.h"

#include <cstdint>
#include <mutex>
#include <random>
#include <stdexcept>
#include <utility>

namespace orvane::backoff {

namespace {

// The process-wide source: seeded unpredictably on first use, shared by all threads.
class Source {
 public:
  Source() : engine_(Seed()) {}

  // Uniform in [0, 1): 53 random bits scaled, which can never round up to 1 (unlike
  // std::generate_canonical on some standard libraries).
  double Float64() {
    std::lock_guard lock(mu_);
    return static_cast<double>(engine_() >> 11) * 0x1.0p-53;
  }

 private:
  static std::mt19937_64 Seed() {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }

  std::mutex mu_;
  std::mt19937_64 engine_;
};

Source& source() {
  static Source s;
  return s;
}

}  // namespace

Policy::Policy() : durations_{std::chrono::nanoseconds::zero()}, deviation_(0) {}

Policy::Policy(std::vector<std::chrono::nanoseconds> durations, double deviation)
    : durations_(std::move(durations)), deviation_(deviation) {}

Policy NewPolicy(std::vector<std::chrono::nanoseconds> durations, double deviation) {
  if (durations.empty()) throw std::invalid_argument("backoff policy without durations");
  return Policy(std::move(durations), deviation);
}

std::chrono::nanoseconds Policy::Duration(size_t i) const {
  if (i >= durations_.size()) i = durations_.size() - 1;
  return jitter(durations_[i], deviation_);
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, double deviation) {
  if (d == std::chrono::nanoseconds::zero()) return d;
  double r = source().Float64();
  // With r in [0, 1), f covers [1 - deviation, 1 + deviation); deviation 0.1 and r 0.75 give f =
  // 0.9 + 0.15 = 1.05.
  double f = (1 - deviation) + (r + r) * deviation;
  return std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(d.count()) * f));
}

}  // namespace orvane::backoff
