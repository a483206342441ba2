#include "orvane-common/cron/scheduler.h"

#include <algorithm>
#include <iterator>

namespace orvane::cron {
namespace {

// Soonest first; entries without a next activation last.
bool Sooner(const Entry& a, const Entry& b) {
  if (a.Next == Time{}) return false;
  if (b.Next == Time{}) return true;
  return a.Next < b.Next;
}

// The schedule's next activation after `t`, or none. A schedule that answers with a
// time not after `t` would be due again at once and fire on every pass of the loop;
// refusing it here means every entry's activations strictly increase, so no
// activation can run twice.
Time NextAfter(const Schedule& schedule, Time t) {
  Time next = schedule.Next(t);
  return next > t ? next : Time{};
}

}  // namespace

Scheduler::Scheduler(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {
  watch_ = clock_->Watch([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
}

Scheduler::~Scheduler() {
  Stop();
  clock_->Unwatch(watch_);
}

errs::Result<EntryID> Scheduler::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = Parse(spec);
  if (!schedule) return errs::Fail(schedule.error());
  return AddJob(std::move(*schedule), std::move(job));
}

EntryID Scheduler::AddJob(std::shared_ptr<const cron::Schedule> schedule, std::function<void()> job) {
  std::lock_guard lock(mu_);
  cron::Entry e;
  e.ID = nextID_++;
  e.Next = NextAfter(*schedule, clock_->Now());
  e.Schedule = std::move(schedule);
  e.Job = std::move(job);
  entries_.push_back(std::move(e));
  cv_.notify_all();
  return entries_.back().ID;
}

void Scheduler::Remove(EntryID id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [id](const cron::Entry& e) { return e.ID == id; });
  cv_.notify_all();
}

cron::Entry Scheduler::Entry(EntryID id) const {
  std::lock_guard lock(mu_);
  for (const cron::Entry& e : entries_) {
    if (e.ID == id) return e;
  }
  return {};
}

std::vector<cron::Entry> Scheduler::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<cron::Entry> out = entries_;
  std::stable_sort(out.begin(), out.end(), Sooner);
  return out;
}

void Scheduler::Start() {
  std::lock_guard guard(startStop_);
  {
    std::lock_guard lock(mu_);
    if (running_) return;
    running_ = true;
    // Activations missed while stopped are not made up for. Counting from the call,
    // not from when the thread gets going, keeps an activation right after Start.
    Time now = clock_->Now();
    for (cron::Entry& e : entries_) e.Next = NextAfter(*e.Schedule, now);
  }
  loop_ = std::thread(&Scheduler::Loop, this);
}

void Scheduler::Stop() {
  std::lock_guard guard(startStop_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  if (loop_.joinable()) loop_.join();
  std::list<Run> runs;
  {
    std::lock_guard lock(mu_);
    runs.swap(runs_);
    running_ = false;
    stopping_ = false;
  }
  for (Run& r : runs) r.thread.join();
}

void Scheduler::Loop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    RunDue(clock_->Now());
    Reap(lock);
    if (stopping_) break;
    auto soonest = std::min_element(entries_.begin(), entries_.end(), Sooner);
    if (soonest == entries_.end() || soonest->Next == Time{}) {
      cv_.wait(lock);
    } else {
      clock_->WaitUntil(cv_, lock, soonest->Next);
    }
  }
}

void Scheduler::RunDue(Time now) {
  for (cron::Entry& e : entries_) {
    if (e.Next == Time{} || e.Next > now) continue;
    Run& run = runs_.emplace_back();
    // mu_ is held until the thread is stored, and the thread takes mu_ before it
    // touches its Run.
    run.thread = std::thread([this, &run, job = e.Job] {
      job();
      std::lock_guard lock(mu_);
      run.done = true;
      cv_.notify_all();
    });
    e.Prev = e.Next;
    e.Next = NextAfter(*e.Schedule, now);
  }
}

void Scheduler::Reap(std::unique_lock<std::mutex>& lock) {
  std::list<Run> finished;
  for (auto it = runs_.begin(); it != runs_.end();) {
    auto next = std::next(it);
    if (it->done) finished.splice(finished.end(), runs_, it);
    it = next;
  }
  if (finished.empty()) return;
  lock.unlock();
  for (Run& r : finished) r.thread.join();
  lock.lock();
}

}  // namespace orvane::cron
