// Cron schedules: the standard five-field expressions and the descriptors, and the
// computation of their activation times in the local time zone.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "orvane-common/cron/clock.h"
#include "orvane-common/errs/errs.h"

namespace orvane::cron {

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `after`, or the zero time (Time{}) when there
  // is none within the next ten years (for example "0 0 30 2 *").
  virtual Time Next(Time after) const = 0;
};

// The fields of a cron text: the runs of characters between white space (blank, tab,
// line feed, carriage return, vertical tab, form feed). Every reader of a cron text
// splits it here, so that they all see the same fields.
std::vector<std::string_view> SplitFields(std::string_view text);

// Parses a schedule:
//  - five fields separated by white space (see SplitFields): minute (0-59), hour
//    (0-23), day of month (1-31), month (1-12 or JAN-DEC), day of week (0-7 or SUN-SAT,
//    0 and 7 both Sunday). Each field is a comma-separated list of "*", a value, a
//    range "a-b", any of these with a step "/n", or "a/n" for "a-<last>/n". "*" and
//    "a/n" end on the field's last day or unit, Saturday for the day of week: 7 counts
//    only where it is written. Names ignore letter case. In the two day fields "?"
//    stands for "*". A day field whose list holds "*" or "?" without a step above 1
//    does not restrict: the other day field alone decides ("0 12 1,* * 5" runs on
//    Fridays). When both restrict, a day matches if either matches ("0 12 */2 * 5"
//    runs on odd days and on Fridays). Texts written for the common Go scheduler
//    that understands "@every" mean the same.
//  - "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly".
//  - "@every <duration>" with a positive duration such as "90s" or "1h30m" (the
//    grammar of timeutil::ParseDuration), rounded down to whole seconds (at least one
//    second); it runs that long after each run, and never once that is past the
//    clock's range.
// Five-field schedules run on local wall-clock minutes: a minute that a daylight-saving
// change skips runs at the first minute after the gap, and a repeated hour runs once.
[[nodiscard]] errs::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

}  // namespace orvane::cron
