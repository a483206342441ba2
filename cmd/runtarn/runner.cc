#include "cmd/runtarn/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/runtarn/entry.h"
#include "cmd/runtarn/idle_memory.h"
#include "cmd/runtarn/launcher.h"
#include "cmd/runtarn/phase_status.h"
#include "cmd/runtarn/report.h"
#include "cmd/runtarn/statusfiles.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/logutil/logutil.h"
#include "internal/pkg/version/version.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/notify/notify.h"
#include "orvane-common/proc/environment.h"
#include "orvane-common/proc/proc.h"
#include "orvane-common/rotfile/rotfile.h"
#include "orvane-common/sys/sys.h"

extern char** environ;

namespace runtarn {

namespace ctx = orvane::ctx;
namespace errs = orvane::errs;
namespace notify = orvane::notify;
namespace proc = orvane::proc;
namespace rotfile = orvane::rotfile;
namespace sys = orvane::sys;
namespace env = tarn::env;

namespace {

// The largest write the output files take; reads never ask for more, so a chunk
// always goes to the file in one write.
constexpr int64_t kOutputFileSize = 1 << 20;
constexpr size_t kCopyChunk = kOutputFileSize;
constexpr int kOutputBackups = 2;
constexpr std::string_view kVersionName = "RUNTARN_VERSION";

Executable executableIn(std::string name) {
  return {sys::JoinPath({env::Env().Path(env::kInternalBinDir), name}), name};
}

// Our own environment with the launcher's version last; an inherited entry of the
// same name is dropped so that the child sees exactly one. The service manager's
// socket is the launcher's alone: the child is not the unit's main process.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> out = proc::EnvironmentWithout(environ, {kVersionName, notify::kSocketVariable});
  out.push_back(std::string(kVersionName) + "=" + tarn::version::Get().String());
  return out;
}

// The file of one output stream of the child. What the writer refuses to
// compress, and what it finds at the file's name that is not ours, is reported
// as the launcher's own log file reports it.
std::unique_ptr<rotfile::Writer> recorder(const orvane::slog::Logger& logger, const std::string& name,
                                          std::string_view stream) {
  rotfile::Options o;
  o.fileName = sys::JoinPath({env::Env().Path(env::kLogDir), name + "." + std::string(stream)});
  o.maxSize = kOutputFileSize;
  o.backups = kOutputBackups;
  o.compress = true;
  o.onTidyError = [&logger](const errs::Error& e) {
    logPrintWarning(logger, "couldn't compress a rotated log file", {{"error", e}});
  };
  o.onSetAside = [&logger](const rotfile::SetAside& a) {
    logPrintWarning(logger, tarn::logutil::kSetAsideMessage,
                    {{"file", a.path}, {"renamedTo", a.renamedTo}, {"reason", a.reason}});
  };
  return std::make_unique<rotfile::Writer>(std::move(o));
}

// One captured output stream of the child: its pipe drained into its file.
// A file that cannot take a chunk (a full disk, a refused name) does not stop
// the draining: the chunk is dropped and counted, so the child neither blocks
// on a full pipe nor dies of a broken one. The loss is reported once when it
// begins, and the count once writing works again.
class Capture {
 public:
  Capture(const orvane::slog::Logger& logger, std::string_view stream, std::unique_ptr<rotfile::Writer> file)
      : logger_(logger), stream_(stream), file_(std::move(file)) {}

  // Takes our end of the pipe; non-blocking, so that the run's one loop can
  // read whatever is there without waiting. The child's end is a separate open file.
  errs::Status Attach(sys::Fd readEnd) {
    if (::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) | O_NONBLOCK) != 0) {
      return errs::FailErrno(errno, "set non-blocking");
    }
    readEnd_ = std::move(readEnd);
    return {};
  }
  bool open() const { return readEnd_.valid(); }
  int fd() const { return readEnd_.get(); }

  // One read at most: a writer that never pauses must not keep the loop from
  // its other descriptors and its deadline. Closes at the end of the stream.
  void drainOnce(std::span<char> buf) {
    ssize_t n = ::read(readEnd_.get(), buf.data(), buf.size());
    if (n > 0) {
      save({buf.data(), static_cast<size_t>(n)});
    } else if (n == 0) {
      readEnd_.Reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      keepFirst(errs::Error::FromErrno(errno, "read child output"));
      // Closing our end makes the child's next write fail instead of block.
      readEnd_.Reset();
    }
  }

  // Stops reading; the child's next write then fails with a broken pipe.
  void giveUp() { readEnd_.Reset(); }
  // The first failure of the stream, if any: a read error or a chunk not saved.
  const errs::Error& err() const { return err_; }
  void closeFile() { (void)file_->Close(); }

 private:
  void save(std::string_view chunk) {
    if (auto s = file_->Write(chunk); !s) {
      if (dropped_ == 0) {
        logPrintWarning(logger_, "couldn't write child output", {{"stream", stream_}, {"error", s.error()}});
      }
      keepFirst(s.error());
      // The writer takes back whatever front of the chunk reached the file, at
      // the latest before its next write: the whole chunk counts as dropped.
      dropped_ += chunk.size();
      return;
    }
    if (dropped_ != 0) {
      logPrintWarning(logger_, "child output dropped", {{"stream", stream_}, {"bytes", dropped_}});
      dropped_ = 0;
    }
  }

  void keepFirst(errs::Error e) {
    if (!err_) err_ = std::move(e);
  }

  const orvane::slog::Logger& logger_;
  const std::string stream_;
  std::unique_ptr<rotfile::Writer> file_;
  sys::Fd readEnd_;
  uint64_t dropped_ = 0;
  errs::Error err_;
};

// Milliseconds from now until `t`, rounded up, as a poll timeout.
int pollTimeoutUntil(ctx::TimePoint t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - ctx::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// One run of the daemon as a child process, driven by one poll loop over the
// child's exit, the root context and both output pipes, with one absolute
// deadline for the SIGKILL once stopping has begun.
class ChildRun {
 public:
  ChildRun(const ctx::Context& root, const orvane::slog::Logger& logger, const notify::Notifier& notifier,
           std::chrono::nanoseconds stopTimeout, Executable exe, std::vector<std::string> args)
      : root_(root), logger_(logger), notifier_(notifier), stopTimeout_(stopTimeout), exe_(std::move(exe)),
        args_(std::move(args)),
        stdout_(logger, "stdout", recorder(logger, exe_.name, "stdout")),
        stderr_(logger, "stderr", recorder(logger, exe_.name, "stderr")) {}
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  RunResult Run() {
    RunResult result = startAndWait();
    stdout_.closeFile();
    stderr_.closeFile();
    return result;
  }

 private:
  RunResult startAndWait() {
    if (auto s = start(); !s) {
      logPrintError(logger_, "couldn't start child", {{"error", s.error()}, {"childPath", exe_.path}});
      return RunResult::kFailure;
    }
    logger_.Debug("child started", {{"childName", exe_.name}, {"pid", child_.pid()}});
    (void)notifier_.Status(runningStatus(exe_.name, child_.pid()));
    if (auto s = await(); !s) {
      // The wait itself broke down; neither the child nor a descendant holding
      // its streams may keep this run alive.
      stdout_.giveUp();
      stderr_.giveUp();
      (void)child_.Signal(SIGKILL);
      (void)child_.Wait(ctx::Context::Background());
      logPrintError(logger_, "child failure", {{"error", s.error()}});
      return RunResult::kFailure;
    }
    return classify();
  }

  errs::Status start() {
    if (errs::Error e = root_.Err()) return errs::Fail(e);
    auto out = sys::MakePipe();
    if (!out) return errs::Fail(out.error());
    auto err = sys::MakePipe();
    if (!err) return errs::Fail(err.error());
    if (auto s = stdout_.Attach(std::move(out->read)); !s) return s;
    if (auto s = stderr_.Attach(std::move(err->read)); !s) return s;

    proc::SpawnOptions o;
    o.path = exe_.path;
    o.argv.push_back(exe_.path);
    o.argv.insert(o.argv.end(), args_.begin(), args_.end());
    o.env = childEnvironment();
    o.stdoutFd = out->write.get();
    o.stderrFd = err->write.get();
    // A launcher killed outright must not leave the daemon running without
    // supervision, holding its single-instance name. The signal follows the
    // thread that starts the child: that is the main task, which runs the
    // supervision loop and outlives every run; never start it from a
    // short-lived thread.
    o.parentDeathSignal = SIGTERM;
    auto child = proc::Spawn(o);
    if (!child) return errs::Fail(child.error());
    child_ = std::move(*child);
    return {};
  }

  // Returns once the child has been reaped and both of its streams are closed.
  // When the root context ends first it runs the stop sequence, and once the
  // stop deadline has passed it no longer waits for the streams.
  errs::Status await() {
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    Capture* const captures[] = {&stdout_, &stderr_};
    releaseStartupMemory();  // from here on the launcher mostly waits
    while (!status_ || stdout_.open() || stderr_.open()) {
      pollfd fds[4];
      Capture* readers[4] = {};
      nfds_t n = 0;
      const bool awaitingExit = !status_;
      if (awaitingExit) fds[n++] = {child_.WaitFd(), POLLIN, 0};
      if (!stopping()) fds[n++] = {root_.Fd(), POLLIN, 0};
      for (Capture* c : captures) {
        if (!c->open()) continue;
        readers[n] = c;
        fds[n++] = {c->fd(), POLLIN, 0};
      }
      if (::poll(fds, n, pollTimeout()) < 0) {
        if (errno != EINTR) return errs::FailErrno(errno, "poll");
        continue;
      }

      if (!stopping() && root_.Done()) stop();
      // Checked on every pass, not only on a timeout: busy streams keep poll
      // from ever timing out.
      if (stopping() && !killed_ && ctx::Clock::now() >= *killAt_) kill();
      if (awaitingExit && fds[0].revents != 0) {
        auto r = child_.TryReap();
        if (!r) return errs::Fail(r.error());
        status_ = *r;
      }
      for (nfds_t i = 0; i < n; ++i) {
        if (readers[i] != nullptr && readers[i]->open() && fds[i].revents != 0) {
          readers[i]->drainOnce({buf.get(), kCopyChunk});
        }
      }
    }
    return {};
  }

  bool stopping() const { return killAt_.has_value(); }

  int pollTimeout() const {
    if (!stopping()) return root_.PollTimeoutMs();
    return killed_ ? -1 : pollTimeoutUntil(*killAt_);
  }

  // The stop sequence: ask the child to end, and give it the stop timeout less
  // one second before SIGKILL.
  void stop() {
    killAt_ = ctx::Clock::now() + (stopTimeout_ - std::chrono::seconds(1));
    logger_.Debug("sending SIGTERM to the child");
    auto s = child_.Signal(SIGTERM);
    if (!s && !s.error().Is(proc::ProcessFinished())) {
      logger_.Error("couldn't send signal to child", {{"error", s.error()}});
    }
    termResult_ = std::move(s);
  }

  void kill() {
    killed_ = true;
    logger_.Debug("sending SIGKILL to the child");
    if (auto s = child_.Signal(SIGKILL); !s) {
      logger_.Error("couldn't send SIGKILL to child", {{"error", s.error()}});
    }
    // A descendant may still hold the child's streams, and may write to them
    // without pause; the launcher was told to stop and must not wait for it
    // beyond the stop timeout.
    stdout_.giveUp();
    stderr_.giveUp();
  }

  // What the wait reports: none for a clean unsolicited end, the root context's
  // error after a successful stop, else the failure that ended the run.
  errs::Error waitError() const {
    const int status = *status_;
    if (status != 0) return proc::StatusError(status);
    if (termResult_) {
      if (*termResult_) return root_.Err();
      if (!termResult_->error().Is(proc::ProcessFinished())) {
        return errs::Error::Wrap(termResult_->error(), "stop child");
      }
    }
    if (stdout_.err()) return stdout_.err();
    return stderr_.err();
  }

  RunResult classify() {
    errs::Error err = waitError();
    if (!err) {
      logPrintError(logger_, "child exited gracefully, but unsolicited");
      return RunResult::kFailure;
    }
    if (errs::IsCanceled(err) || errs::IsDeadlineExceeded(err)) {
      logger_.Debug("child exited gracefully");
      return RunResult::kStoppedCleanly;
    }
    if (const auto* exit = err.As<proc::ExitStatusError>()) {
      logExit(exit->status());
      return RunResult::kFailure;
    }
    logPrintError(logger_, "child failure", {{"error", err}});
    return RunResult::kFailure;
  }

  void logExit(int status) const {
    if (proc::Exited(status)) {
      logPrintError(logger_, "child exited with non-zero status", {{"exitStatus", proc::ExitCode(status)}});
    } else if (proc::Signaled(status)) {
      logPrintError(logger_, "a signal terminated the child",
                    {{"signal", proc::SignalDescription(proc::TermSignal(status))}});
    } else {
      logPrintError(logger_, "child exited abnormally", {{"waitStatus", status}});
    }
  }

  const ctx::Context& root_;
  const orvane::slog::Logger& logger_;
  const notify::Notifier& notifier_;
  const std::chrono::nanoseconds stopTimeout_;
  const Executable exe_;
  const std::vector<std::string> args_;
  Capture stdout_;
  Capture stderr_;
  proc::Child child_;
  std::optional<int> status_;
  // Set when the stop sequence begins.
  std::optional<ctx::TimePoint> killAt_;
  bool killed_ = false;
  std::optional<errs::Status> termResult_;
};

RunResult overlay(const ctx::Context& root, SignalTask* signals, const orvane::slog::Logger& logger,
                  const std::shared_ptr<rotfile::Writer>& logCloser, const notify::Notifier& notifier,
                  const Executable& exe, const std::vector<std::string>& args) {
  // The last look at the root context, with nothing left to end it: a SIGTERM
  // taken after this look would be lost, as the daemon never saw it; from here
  // on one stays pending and ends the process before or after the exec.
  if (signals != nullptr) signals->StopTaking();
  if (root.Done()) return RunResult::kNotStarted;
  std::vector<std::string> argv{exe.name};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--exit-status-file");
  argv.push_back(exitStatusFile());
  // A daemon that dies without writing its status then leaves an empty file,
  // which the next start reads as unhealthy. touchFile reports its own failure.
  (void)touchFile(logger, exitStatusFile());
  logger.Debug("going to overlay the executable with child image", {{"childPath", exe.path}, {"pid", ::getpid()}});
  // The daemon keeps our pid and becomes the unit's main process: told now, while
  // we still can. It also keeps NOTIFY_SOCKET, being that main process.
  (void)notifier.Status(runningStatus(exe.name, ::getpid()));
  // The logger opens the file again for its next record, should the overlay fail.
  if (logCloser) (void)logCloser->Close();
  errs::Error err = proc::Exec(exe.path, argv);
  logPrintError(logger, "couldn't overlay the executable", {{"error", err}});
  return RunResult::kOverlayFailed;
}

}  // namespace

Executable daemonExecutable() { return executableIn("tarn"); }
Executable superExecutable() { return executableIn("tarnsuper"); }
bool haveDaemonExecutable() { return proc::IsExecutableFile(daemonExecutable().path); }
bool haveSuperExecutable() { return proc::IsExecutableFile(superExecutable().path); }

RunResult Launcher::runDaemon(const RunOptions& opts, SignalTask* signals) const {
  Executable exe = superExecutable();
  std::vector<std::string> args;
  if (!opts.privilegeSeparation) {
    if (::geteuid() == 0) logPrintWarning("no privilege separation");
    exe = daemonExecutable();
    args.push_back("daemon");
  }
  if (opts.overlay) {
    return overlay(deps_.rootContext, signals, deps_.logger, deps_.logCloser, notifier(), exe, args);
  }
  ChildRun run(deps_.rootContext, deps_.logger, notifier(), deps_.stopTimeout, std::move(exe), std::move(args));
  return run.Run();
}

}  // namespace runtarn
