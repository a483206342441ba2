// Arithmetic on instants that came from outside (a stored or parsed time): such
// an instant may lie anywhere in the clock's range, so a plain sum or difference
// can overflow the clock's 64-bit count and wrap round to a time of the other
// end, which makes a centuries-old time look recent.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>

namespace orvane::timeutil {

using SystemTime = std::chrono::system_clock::time_point;

// `t + d`, or the clock's last or first instant when the sum lies beyond them.
inline SystemTime AddSaturating(SystemTime t, SystemTime::duration d) {
  SystemTime::rep sum;
  if (!__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return SystemTime(SystemTime::duration(sum));
  }
  return d.count() > 0 ? SystemTime::max() : SystemTime::min();
}

// `a - b`, or the longest duration of the sign the difference has when it does
// not fit.
inline SystemTime::duration SubSaturating(SystemTime a, SystemTime b) {
  SystemTime::rep diff;
  if (!__builtin_sub_overflow(a.time_since_epoch().count(), b.time_since_epoch().count(), &diff)) {
    return SystemTime::duration(diff);
  }
  return a > b ? SystemTime::duration::max() : SystemTime::duration::min();
}

}  // namespace orvane::timeutil
