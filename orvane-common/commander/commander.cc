#include "orvane-common/commander/commander.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <chrono>
#include <optional>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "orvane-common/commander/capture.h"
#include "orvane-common/notify/notify.h"
#include "orvane-common/proc/environment.h"
#include "orvane-common/proc/proc.h"
#include "orvane-common/text/text.h"

namespace orvane::commander {

errs::Error NewExitError(errs::Error err, int exitCode, std::string stderrFile) {
  return errs::Error::Make<ExitError>(std::move(err), exitCode, std::move(stderrFile));
}

namespace {

constexpr size_t kExcerptLimit = 40;
constexpr size_t kCopyChunk = 32 * 1024;
// What a cancelled program and its descendants get between SIGTERM and SIGKILL:
// well within the launcher's own stop timeout, which also covers its daemon.
constexpr auto kStopGrace = std::chrono::seconds(5);

const errs::Error& AlreadyStarted() {
  static const errs::Error e = errs::Error::New("command already started");
  return e;
}

// ["a" "b"]: the argument list as the "args" attribute shows it.
std::string ArgsText(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    text::AppendQuoted(out, args[i]);
  }
  return out + "]";
}

struct CopyResult {
  int64_t bytes = 0;
  errs::Error err;
};

// Copies chunk by chunk as the bytes arrive, until the end of `from` or a failure.
// What the streams throw (running out of memory) is a failure of the copy.
CopyResult Copy(sys::Reader& from, sys::Writer& to) {
  CopyResult r;
  try {
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n) {
        r.err = n.error();
        return r;
      }
      if (*n == 0) return r;
      if (auto w = to.Write(std::string_view(buf.data(), *n)); !w) {
        r.err = w.error();
        return r;
      }
      r.bytes += static_cast<int64_t>(*n);
    }
  } catch (...) {
    r.err = errs::CurrentException();
    return r;
  }
}

// The runner's read end of a pipe. Once `giveUp` ends, the stream counts as
// ended: a descendant of the program may hold the other end for ever.
class PipeReader final : public sys::Reader {
 public:
  PipeReader(int fd, const ctx::Context& giveUp) : fd_(fd), giveUp_(giveUp) {}
  errs::Result<size_t> Read(char* buf, size_t len) override {
    pollfd p{fd_, POLLIN, 0};
    if (auto r = ctx::Poll(giveUp_, std::span<pollfd>(&p, 1)); !r) {
      if (giveUp_.Done()) return 0;
      return errs::Fail(r.error());
    }
    return sys::ReadSome(fd_, buf, len);
  }

 private:
  const int fd_;
  const ctx::Context& giveUp_;
};

// The runner's write end of a pipe, non-blocking, so that a program that
// stopped reading cannot hold a write once `giveUp` ends.
class PipeWriter final : public sys::Writer {
 public:
  // Makes `fd` non-blocking: only the runner's end, a file of its own.
  PipeWriter(int fd, const ctx::Context& giveUp) : fd_(fd), giveUp_(giveUp) {
    (void)::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  errs::Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n >= 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errs::FailErrno(errno, "write");
      pollfd p{fd_, POLLOUT, 0};
      if (auto r = ctx::Poll(giveUp_, std::span<pollfd>(&p, 1)); !r) return errs::Fail(r.error());
    }
    return {};
  }

 private:
  const int fd_;
  const ctx::Context& giveUp_;
};

// Milliseconds from now until `t`, rounded up, as a poll timeout.
int PollTimeoutUntil(ctx::TimePoint t) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - ctx::Clock::now()).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

class CommanderImpl final : public Commander {
 public:
  CommanderImpl(std::string name, std::vector<std::string> args, std::string log_dir,
                loggr::LoggerPtr logger)
      : args_(std::move(args)),
        logDir_(std::move(log_dir)),
        logger_(std::move(logger)),
        name_(std::move(name)) {}

  errs::Status Run(const ctx::Context& c, sys::Reader* in, sys::Writer* out, sys::Writer* err_out,
                   std::vector<int> expectedExitCodes) override {
    Options o;
    o.Stdin = in;
    o.Stdout = out;
    o.Stderr = err_out;
    o.ExpectedExitCodes = std::move(expectedExitCodes);
    return RunWithOptions(c, &o);
  }

  errs::Status RunWithOptions(const ctx::Context& c, const Options* options) override {
    if (!Claim()) return errs::Fail(AlreadyStarted());
    if (auto s = StartProcess(c, options, true); !s) return s;
    return WaitProcess(c);
  }

  errs::Status Start(const ctx::Context& c) override {
    if (!Claim()) return errs::Fail(AlreadyStarted());
    Options detached;
    detached.Detached = true;
    if (auto s = StartProcess(c, &detached, false); !s) return s;
    cmd_.Detach();
    return {};
  }

 private:
  bool Claim() {
    uint32_t expected = 0;
    return started_.compare_exchange_strong(expected, 1);
  }

  // Makes a pipe; keeps the runner's end in `ours` and returns the child's end.
  errs::Result<sys::Fd> Redirect(std::string_view what, sys::Fd& ours, bool child_reads) {
    auto p = sys::MakePipe();
    if (!p) {
      logger_->Error(what, {{"error", p.error()}});
      return errs::Fail(p.error());
    }
    ours = child_reads ? std::move(p->write) : std::move(p->read);
    return child_reads ? std::move(p->read) : std::move(p->write);
  }

  errs::Status StartProcess(const ctx::Context& c, const Options* options, bool waiting) {
    if (options) options_ = *options;
    logger_ = logger_->With({{"args", ArgsText(args_)}, {"name", name_}});

    proc::SpawnOptions so;
    if (options_ && options_->Program) {
      so.path = options_->Program->path;
      so.dirFd = options_->Program->dirFd;
    } else {
      so.path = name_;
      so.searchPath = name_.find('/') == std::string::npos;
    }
    so.argv.push_back(so.path);
    so.argv.insert(so.argv.end(), args_.begin(), args_.end());
    // The service manager's socket is the launcher's alone: no program of ours may
    // speak for the unit.
    so.env = options_ && options_->Env ? proc::EnvironmentWithout(*options_->Env, {notify::kSocketVariable})
                                       : proc::EnvironmentWithout(environ, {notify::kSocketVariable});

    // The child's ends; closed here once the child holds its own copies.
    sys::Fd child_in, child_out, child_err;
    if (options_ && options_->Stdin) {
      auto fd = Redirect("redirect stdin", stdinPipe_, true);
      if (!fd) return errs::Fail(fd.error());
      child_in = std::move(*fd);
    }
    if (options_ && options_->Stdout) {
      auto fd = Redirect("redirect stdout", stdoutPipe_, false);
      if (!fd) return errs::Fail(fd.error());
      child_out = std::move(*fd);
    }
    if (waiting) {
      auto fd = Redirect("redirect stderr", stderrPipe_, false);
      if (!fd) return errs::Fail(fd.error());
      child_err = std::move(*fd);
    }
    so.stdinFd = child_in.get();
    so.stdoutFd = child_out.get();
    so.stderrFd = child_err.get();
    // A group of its own, so that a cancel reaches whatever the program started.
    so.newProcessGroup = true;
    // A launcher killed outright must not leave the program running unobserved
    // as root: nothing could stop it or judge its end, so it is killed, not asked.
    // The signal follows the thread that spawns: RunWithOptions blocks on that
    // thread until the program is gone.
    so.parentDeathSignal = SIGKILL;

    logger_->Debug("start command execution");
    startTime_ = ctx::Clock::now();
    if (errs::Error e = c.Err()) return errs::Fail(e);
    auto child = [&]() -> errs::Result<proc::Child> {
      if (auto s = MakeTasksDone(waiting); !s) return errs::Fail(s.error());
      return proc::Spawn(so);
    }();
    if (!child) {
      logger_->Error("start process", {{"error", child.error()}});
      return errs::Fail(child.error());
    }
    cmd_ = std::move(*child);
    return {};
  }

  // The counter of ended copy tasks, for a run that waits.
  errs::Status MakeTasksDone(bool waiting) {
    if (!waiting) return {};
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return errs::FailErrno(errno, "eventfd");
    tasksDone_.Reset(fd);
    return {};
  }

  // Starts `task` on a thread of its own. Without a thread to spare (or the
  // memory for one) it runs here, after killing the program so that its pipes
  // end and the copy cannot block on a program that waits for one of its other
  // streams. Nothing the task throws leaves it; it closes its pipe before it logs.
  // Each task counts itself done on tasksDone_ as it ends.
  template <class Task>
  void StartTask(std::vector<std::thread>& tasks, Task task) {
    const int done = tasksDone_.get();
    auto guarded = [task, done]() mutable noexcept {
      try {
        task();
      } catch (...) {
        // Only a record could not be written: the copy itself is over.
      }
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(done, &one, sizeof one);
    };
    try {
      tasks.emplace_back(guarded);
    } catch (...) {
      (void)cmd_.SignalGroup(SIGKILL);
      guarded();
    }
  }

  // How many tasks have ended since the last call.
  int TasksEnded() {
    uint64_t n = 0;
    if (::read(tasksDone_.get(), &n, sizeof n) != static_cast<ssize_t>(sizeof n)) return 0;
    return static_cast<int>(n);
  }

  // Kills the program's group and makes the copies give up their pipes.
  void KillGroup(const ctx::CancelFunc& giveUp) {
    (void)cmd_.SignalGroup(SIGKILL);
    giveUp();
  }

  // Returns once the program has exited and `pending` copy tasks have ended.
  // Once `c` ends, the program's group is asked to end (SIGTERM); at the
  // deadline it is killed and the copies give up their pipes, so that neither
  // a program ignoring SIGTERM nor a descendant holding its output keeps the
  // caller. The program stays unreaped here, which keeps its group's id ours.
  void Supervise(const ctx::Context& c, int pending, const ctx::CancelFunc& giveUp) {
    bool exited = false, killed = false;
    std::optional<ctx::TimePoint> killAt;
    while (!exited || pending > 0) {
      pollfd fds[3] = {{exited ? -1 : cmd_.WaitFd(), POLLIN, 0},
                       {pending > 0 ? tasksDone_.get() : -1, POLLIN, 0},
                       {killAt ? -1 : c.Fd(), POLLIN, 0}};
      const int timeout = !killAt ? c.PollTimeoutMs() : killed ? -1 : PollTimeoutUntil(*killAt);
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) {
        // Nothing can be waited for any more: end it all, and let the joins see it end.
        KillGroup(giveUp);
        return;
      }
      if (!killAt && c.Done()) {
        killAt = ctx::Clock::now() + kStopGrace;
        (void)cmd_.SignalGroup(SIGTERM);
      }
      if (killAt && !killed && ctx::Clock::now() >= *killAt) {
        killed = true;
        KillGroup(giveUp);
      }
      if (fds[0].revents != 0) exited = true;
      if (fds[1].revents != 0) pending -= TasksEnded();
    }
    // A cancelled run leaves nothing of its group behind, not even what ignored SIGTERM.
    if (killAt && !killed) (void)cmd_.SignalGroup(SIGKILL);
  }

  errs::Status WaitProcess(const ctx::Context& c) {
    int64_t stdinBytesRead = 0, stdoutBytesWritten = 0, stderrBytesWritten = 0;
    const loggr::LoggerPtr logger = logger_;
    // The runner's own capture goes to disk as it comes, never whole into memory.
    std::optional<OutputSpool> captured;
    if (!options_ || !options_->Stderr) captured.emplace(logDir_, kExcerptLimit);
    std::vector<std::thread> tasks;
    int pending = 0;
    auto [giveUp, giveUpNow] = ctx::WithCancel(ctx::Context::Background());

    if (stdinPipe_.valid()) {
      ++pending;
      StartTask(tasks, [&] {
        PipeWriter to(stdinPipe_.get(), giveUp);
        CopyResult r = Copy(*options_->Stdin, to);
        stdinBytesRead = r.bytes;
        stdinPipe_.Reset();
        if (r.err && !c.Done()) logger->Error("write stdin", {{"error", r.err}});
      });
    }
    if (stdoutPipe_.valid()) {
      ++pending;
      StartTask(tasks, [&] {
        PipeReader from(stdoutPipe_.get(), giveUp);
        CopyResult r = Copy(from, *options_->Stdout);
        stdoutBytesWritten = r.bytes;
        // Nobody reads any more: the program's next write must fail, not block.
        stdoutPipe_.Reset();
        if (r.err && !c.Done()) logger->Error("read stdout", {{"error", r.err}});
      });
    }
    sys::Writer* err_to = captured ? &*captured : options_->Stderr;
    ++pending;
    StartTask(tasks, [&] {
      PipeReader from(stderrPipe_.get(), giveUp);
      CopyResult r = Copy(from, *err_to);
      stderrBytesWritten = r.bytes;
      stderrPipe_.Reset();
      if (r.err) logger->Error("read stderr", {{"error", r.err}});
    });

    Supervise(c, pending, giveUpNow);
    for (std::thread& t : tasks) t.join();
    logger_ = logger_->With({{"stderrBytesWritten", stderrBytesWritten},
                             {"stdinBytesRead", stdinBytesRead},
                             {"stdoutBytesWritten", stdoutBytesWritten}});

    // The program has exited or was killed: reaping it no longer depends on the context.
    auto status = cmd_.Wait(ctx::Context::Background());
    if (status && *status == 0) {
      logger_ = logger_->With({{"executionTime", ctx::Clock::now() - startTime_}});
      logger_->Debug("finish command execution");
      return {};
    }
    if (errs::Error e = c.Err()) return errs::Fail(e);
    if (!status) {
      logger_->Error("start command execution", {{"error", status.error()}});
      return errs::Fail(status.error());
    }
    return ExitFailure(*status, captured ? &*captured : nullptr, logger);
  }

  // `plain` is the logger with only the program's name and arguments.
  errs::Status ExitFailure(int status, OutputSpool* captured, const loggr::LoggerPtr& plain) {
    errs::Error exit_err = proc::StatusError(status);
    int code = proc::ExitCode(status);
    logger_ = logger_->With({{"error", exit_err}, {"exitCode", code}});
    std::string file;
    if (captured) {
      auto saved = captured->Save(name_, std::chrono::system_clock::now());
      if (saved) {
        file = *saved;
      } else {
        plain->Error("save stderr", {{"error", saved.error()}});
      }
      logger_ = logger_->With({{"stderrFileName", file}, {"stderr", captured->Excerpt()}});
    }
    const std::vector<int> none;
    const std::vector<int>& expected = options_ ? options_->ExpectedExitCodes : none;
    if (std::find(expected.begin(), expected.end(), code) == expected.end()) {
      logger_->Error("command exited with an error");
    }
    return errs::Fail(NewExitError(exit_err, code, file));
  }

  std::vector<std::string> args_;
  proc::Child cmd_;
  std::string logDir_;
  loggr::LoggerPtr logger_;
  std::string name_;
  std::optional<Options> options_;
  ctx::TimePoint startTime_;
  std::atomic<uint32_t> started_{0};
  sys::Fd stderrPipe_, stdinPipe_, stdoutPipe_;
  sys::Fd tasksDone_;  // an eventfd counting the copy tasks that have ended
};

class FactoryImpl final : public Factory {
 public:
  explicit FactoryImpl(FactorySettings s) : logDir_(std::move(s.logDir)), logger_(std::move(s.logger)) {}

  std::unique_ptr<Commander> NewCommander(std::string name,
                                          std::vector<std::string> args) const override {
    return std::make_unique<CommanderImpl>(std::move(name), std::move(args), logDir_, logger_);
  }

 private:
  std::string logDir_;
  loggr::LoggerPtr logger_;
};

}  // namespace

FactoryOption WithLogDirectory(std::string dir) {
  return [dir = std::move(dir)](FactorySettings& s) { s.logDir = dir; };
}

FactoryOption WithStructuredLogger(slog::Logger logger) {
  return [logger = std::move(logger)](FactorySettings& s) {
    s.logger = loggr::NewStructuredAdapter(logger);
  };
}

std::shared_ptr<const Factory> NewFactory(const std::vector<FactoryOption>& options) {
  FactorySettings s;
  for (const FactoryOption& o : options) {
    if (o) o(s);
  }
  if (!s.logger) s.logger = loggr::NullLogger();
  return std::make_shared<FactoryImpl>(std::move(s));
}

}  // namespace orvane::commander
