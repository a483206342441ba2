// A size-limited, rotating log file. Rotated files are named after the file
// with a UTC timestamp before the extension (runtarn-2025-03-14T08-26-53.589.log);
// one background worker keeps the newest few and gzips them.
//
// The directory may be writable by a less privileged user. It is resolved once
// and every file is reached through its descriptor, without following a
// symbolic link and without waiting on a FIFO; only a regular file with no
// other hard link is written or compressed, and rotated and compressed files
// are created only under names that were free. Where another user can make
// names in the directory, only files of this process's user are written or
// compressed: anything else at the file's name is renamed aside and a new file
// made in its place.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/dirfile.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/sys/sys.h"

namespace orvane::rotfile {

using Clock = std::chrono::system_clock;

// The name of the background worker thread, as listed by ps and top.
inline constexpr char kWorkerName[] = "rotfile-tidy";

// Why a Write failed. A failed Write never leaves a part of its data in the file.
enum class Failure {
  // The data is longer than the size limit.
  kTooLong,
  // The file could not be opened, created or rotated away.
  kOpen,
  // The file's name holds something else than a regular file of its own: a
  // symbolic link, a FIFO, a directory or a file with other hard links.
  // Nothing was opened or written through it.
  kRefused,
  // Writing failed: no space, quota, an I/O error.
  kWrite,
};

// The error of every failed Write, and of every refusal the worker reports:
// err.As<rotfile::WriteError>() tells what failed; its text says why.
class WriteError final : public errs::Node {
 public:
  WriteError(Failure failure, errs::Error cause)
      : Node(cause.Text(), cause), failure_(failure) {}
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

// What the writer found at its file's name in a directory another user can
// write, and where it put it.
struct SetAside {
  // The file's name.
  std::string path;
  // The name what stood there now has, beside it: the file's name followed by
  // ".foreign-" and a UTC stamp, which no rotated name matches.
  std::string renamedTo;
  // What stood there ("symbolic link, not a regular file").
  std::string reason;
};

struct Options {
  // Absolute path of the file written to.
  std::string fileName;
  // No file grows beyond this many bytes; a longer single write is refused.
  int64_t maxSize = 1 << 20;
  // How many rotated files are kept (a file and its .gz count as one).
  int backups = 10;
  // Whether rotated files are gzipped.
  bool compress = true;
  // Permission bits of a file created from nothing; a rotation carries the old file's over.
  mode_t mode = 0600;
  // Source of the timestamps in rotated names; empty means the system clock.
  std::function<Clock::time_point()> now;
  // Told once of each rotated file the worker cannot compress (refused, larger
  // than maxSize, or its .gz name taken). Runs on the worker and must not call
  // this Writer: Close waits for the worker while holding the writer's lock.
  std::function<void(const errs::Error&)> onTidyError;
  // Told of each thing renamed aside from the file's name, once the new file
  // has been made in its place. Runs within Write, under the writer's lock:
  // it must not call this Writer.
  std::function<void(const SetAside&)> onSetAside;
};

// Thread-safe. The file is opened on the first write; Close may be called any
// number of times and the next Write opens the file again.
class Writer final : public sys::Writer {
 public:
  // The file's directory is resolved (and made with mode 0755 where missing)
  // on the first write.
  explicit Writer(Options opts);
  // With the file's directory already resolved; the writer keeps it.
  Writer(Options opts, sys::OpenedDir dir);
  ~Writer() override;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes `data` whole into the current file, rotating first when it would
  // not fit. On failure none of `data` is in the file, so the next write
  // starts where a whole one ended; the error is a WriteError.
  [[nodiscard]] errs::Status Write(std::string_view data) override;
  // Closes the file and stops the background worker. Old files beyond the
  // limit are removed first; compression under way is dropped and left to the
  // next worker.
  [[nodiscard]] errs::Status Close();

  // Blocks until the worker has tidied after every open and rotation so far;
  // false when `timeout` passed first. For tests and orderly hand-overs.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout);

  // The name a file rotated at `t` gets, without .gz.
  static std::string BackupName(std::string_view fileName, Clock::time_point t);

 private:
  // Permission bits and owner of a file being replaced.
  struct Owner {
    mode_t mode;
    uid_t uid;
    gid_t gid;
  };
  [[nodiscard]] errs::Status OpenDir();
  [[nodiscard]] errs::Status OpenForWrite(size_t len);
  [[nodiscard]] errs::Result<std::optional<sys::RegularFile>> OpenExisting();
  [[nodiscard]] errs::Status SetAsideAt(const std::string& reason);
  [[nodiscard]] errs::Result<sys::Fd> CreateNew(mode_t mode);
  [[nodiscard]] errs::Status RotateOpenFile();
  [[nodiscard]] errs::Status RotateTo(const Owner& old);
  [[nodiscard]] errs::Status CreateFile(const Owner* old);
  [[nodiscard]] errs::Status Append(std::string_view data);
  [[nodiscard]] errs::Status TakeBackStray();
  std::string NextBackupName();
  void WakeWorker();
  void StopWorker();
  void WorkerLoop();

  const Options opts_;
  // The file's name within its directory.
  const std::string base_;

  // Guards the file, its size and the worker's life; never held by the worker.
  std::mutex mu_;
  // The file's directory, resolved once and kept; resolved again only when
  // it was removed while held.
  sys::OpenedDir dir_;
  sys::Fd fd_;
  int64_t size_ = 0;
  // Bytes of a failed write still at the end of the file because taking them
  // back failed too; removed before anything else is written.
  int64_t stray_ = 0;
  Clock::time_point lastStamp_{};
  std::thread worker_;

  // Guards the hand-over to the worker; held only for a few instructions.
  std::mutex tidyMu_;
  std::condition_variable tidyWake_;
  std::condition_variable tidyDone_;
  uint64_t requested_ = 0;
  // The worker's own descriptor of the directory and whether others can make
  // names there, handed over with each request.
  sys::Fd tidyDir_;
  bool tidyOthersCanCreate_ = false;
  uint64_t done_ = 0;
  // Set under tidyMu_; also read without it between compression chunks so that
  // Close is not held up by a large file.
  std::atomic<bool> stopping_{false};
  // Stamps of rotated files already reported as not compressible, so each is
  // reported once while it stays; used by the worker alone (one at a time).
  std::set<std::string> tidyReported_;
};

}  // namespace orvane::rotfile
