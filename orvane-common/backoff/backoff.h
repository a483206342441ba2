// Retry pauses that grow with the retry index and are spread by random jitter,
// so that many hosts failing at the same moment do not retry in step.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

namespace orvane::backoff {

class Policy {
 public:
  // A policy that never pauses: one zero duration, no jitter. Holds the place of a
  // policy that is built later.
  Policy();

  // The jittered pause for retry index i; indexes past the end use the last entry.
  std::chrono::nanoseconds Duration(size_t i) const;

  const std::vector<std::chrono::nanoseconds>& durations() const { return durations_; }
  double deviation() const { return deviation_; }

 private:
  friend Policy NewPolicy(std::vector<std::chrono::nanoseconds> durations, double deviation);
  Policy(std::vector<std::chrono::nanoseconds> durations, double deviation);

  std::vector<std::chrono::nanoseconds> durations_;  // never empty
  double deviation_;
};

// Builds a policy. An empty list is a programming error (std::invalid_argument).
Policy NewPolicy(std::vector<std::chrono::nanoseconds> durations, double deviation);

// Spreads d uniformly over [(1 - deviation) d, (1 + deviation) d); 0 stays 0.
// Safe to call from any thread.
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d, double deviation);

}  // namespace orvane::backoff
