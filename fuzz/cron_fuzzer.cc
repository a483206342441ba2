// Cron texts: any text either fails or gives a schedule whose activations, followed
// for a year in a zone with daylight-saving changes, always lie ahead of the time
// they were asked for.
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "orvane-common/cron/schedule.h"

namespace {

using orvane::cron::Time;
using namespace std::chrono_literals;

// One activation after `after`: strictly later, or the zero time for none.
Time Checked(const orvane::cron::Schedule& s, Time after) {
  Time next = s.Next(after);
  if (next != Time{} && next <= after) std::abort();
  return next;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Central European rules, spelt out so that no zone database is needed.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto schedule = orvane::cron::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schedule) return 0;
  const auto& s = **schedule;
  // 2024-01-01T00:00:00Z, a leap year with both changes of offset.
  const Time start = Time{} + std::chrono::seconds(1704067200);
  const Time end = start + 366 * 24h;

  // Consecutive activations from the start.
  Time t = start;
  for (int i = 0; i < 200 && t != Time{} && t < end; ++i) t = Checked(s, t);
  // And the next one from points spread over the year, including both changes.
  for (Time from = start; from < end; from += 7 * 24h + 13h + 17min) (void)Checked(s, from);
  (void)Checked(s, Time{} + std::chrono::seconds(1711846799));  // 2024-03-31T00:59:59Z
  (void)Checked(s, Time{} + std::chrono::seconds(1729990799));  // 2024-10-27T00:59:59Z
  return 0;
}
