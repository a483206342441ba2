// A cron scheduler: jobs on cron schedules, run by one background thread that sleeps
// until the next activation or a change, each activation on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane-common/cron/clock.h"
#include "orvane-common/cron/schedule.h"
#include "orvane-common/errs/errs.h"

namespace orvane::cron {

// Identifies an entry; valid identifiers are positive and never reused.
using EntryID = int64_t;

// A job on its schedule. Its activations strictly increase: a schedule that names a
// next activation not after the time it was asked about has none, so no activation
// ever runs twice.
struct Entry {
  EntryID ID = 0;  // 0: no such entry
  std::shared_ptr<const cron::Schedule> Schedule;
  Time Next{};  // next activation, zero when the schedule has none
  Time Prev{};  // latest activation, zero before the first
  std::function<void()> Job;

  bool Valid() const { return ID != 0; }
};

class Scheduler {
 public:
  explicit Scheduler(std::shared_ptr<Clock> clock = SystemClock());
  // Stops the scheduler and waits for running jobs.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `spec` (see Parse) and adds a job on it; the job's next activation
  // counts from now, also while the scheduler runs.
  [[nodiscard]] errs::Result<EntryID> AddFunc(std::string_view spec, std::function<void()> job);
  EntryID AddJob(std::shared_ptr<const cron::Schedule> schedule, std::function<void()> job);
  // Removes the entry; a run of it already under way goes on. Unknown ids are ignored.
  void Remove(EntryID id);
  // A copy of the entry, or an invalid one.
  cron::Entry Entry(EntryID id) const;
  // Copies of all entries, soonest activation first.
  std::vector<cron::Entry> Entries() const;

  // Starts the scheduling thread; does nothing while it runs.
  void Start();
  // Stops the scheduling thread and waits for every job run still under way. Must not
  // be called from a job. Start may be called again afterwards.
  void Stop();

  Clock& clock() const { return *clock_; }

 private:
  struct Run {
    std::thread thread;
    bool done = false;
  };

  void Loop();
  void RunDue(Time now);
  void Reap(std::unique_lock<std::mutex>& lock);

  const std::shared_ptr<Clock> clock_;
  uint64_t watch_ = 0;
  std::mutex startStop_;  // serialises Start and Stop
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<cron::Entry> entries_;
  EntryID nextID_ = 1;
  bool running_ = false;
  bool stopping_ = false;
  std::thread loop_;
  std::list<Run> runs_;
};

}  // namespace orvane::cron
