// Building blocks of the streaming package pass: an unbuffered in-memory pipe and a
// group of threads that reports the first error in time.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::services::selfupdate {

namespace errs = orvane::errs;

// The error of a write into a pipe whose reader has gone, or of a read after closing.
const errs::Error& ClosedPipeError();

// A synchronous pipe without a buffer of its own: a write returns once the reader has
// taken all of its bytes (copied straight into the reader's buffer). Closing the
// writing end gives the reader a normal end of stream; closing the reading end makes
// the pending and all later writes fail. One writer and one reader at a time.
class SyncPipe {
 public:
  SyncPipe() : reader_(*this), writer_(*this) {}
  SyncPipe(const SyncPipe&) = delete;
  SyncPipe& operator=(const SyncPipe&) = delete;

  orvane::sys::Reader& reader() { return reader_; }
  orvane::sys::Writer& writer() { return writer_; }
  void CloseRead();
  void CloseWrite();

 private:
  struct ReadEnd : orvane::sys::Reader {
    explicit ReadEnd(SyncPipe& p) : pipe(p) {}
    errs::Result<size_t> Read(char* buf, size_t len) override { return pipe.Read(buf, len); }
    SyncPipe& pipe;
  };
  struct WriteEnd : orvane::sys::Writer {
    explicit WriteEnd(SyncPipe& p) : pipe(p) {}
    errs::Status Write(std::string_view data) override { return pipe.Write(data); }
    SyncPipe& pipe;
  };

  errs::Result<size_t> Read(char* buf, size_t len);
  errs::Status Write(std::string_view data);

  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view offered_;  // the bytes of the pending write not yet taken
  bool readClosed_ = false;
  bool writeClosed_ = false;
  ReadEnd reader_;
  WriteEnd writer_;
};

// Runs tasks on threads of their own and waits for all of them. The first error
// returned, in time, is the group's; a failing task does not stop the others. An
// exception never leaves a task or Go: it becomes the error of that task.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // `after` runs on the task's thread once its result has been recorded, so what it
  // unblocks elsewhere cannot be recorded as the first error instead. Without a
  // thread to run on, the task fails at once and `after` runs here, so that the
  // tasks already started are never left waiting for this one.
  template <class Task, class After = void (*)()>
  void Go(Task task, After after = [] {}) {
    try {
      threads_.emplace_back([this, task, after]() mutable {
        Record(RunCatching(task));
        after();
      });
    } catch (...) {
      Record(errs::Fail(errs::CurrentException()));
      after();
    }
  }
  // Joins every task; the first error, or success.
  [[nodiscard]] errs::Status Wait();

 private:
  template <class Task>
  static errs::Status RunCatching(Task& task) noexcept {
    try {
      return task();
    } catch (...) {
      return errs::Fail(errs::CurrentException());
    }
  }
  void Record(const errs::Status& s) noexcept;

  std::mutex mu_;
  errs::Error first_;
  std::vector<std::thread> threads_;
};

// Copies `src` into `dst` in large chunks until `src` ends.
[[nodiscard]] errs::Status Copy(orvane::sys::Writer& dst, orvane::sys::Reader& src);

}  // namespace tarn::services::selfupdate
