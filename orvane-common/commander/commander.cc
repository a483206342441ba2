#include "orvane-common/commander/commander.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "orvane-common/commander/capture.h"
#include "orvane-common/proc/proc.h"
#include "orvane-common/text/text.h"

namespace orvane::commander {

errs::Error NewExitError(errs::Error err, int exitCode, std::string stderrFile) {
  return errs::Error::Make<ExitError>(std::move(err), exitCode, std::move(stderrFile));
}

namespace {

constexpr size_t kExcerptLimit = 40;
constexpr size_t kCopyChunk = 32 * 1024;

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
    if (options_) so.env = options_->Env;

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
    so.newProcessGroup = options_ && options_->Detached;

    logger_->Debug("start command execution");
    startTime_ = ctx::Clock::now();
    if (errs::Error e = c.Err()) return errs::Fail(e);
    auto child = proc::Spawn(so);
    if (!child) {
      logger_->Error("start process", {{"error", child.error()}});
      return errs::Fail(child.error());
    }
    cmd_ = std::move(*child);
    return {};
  }

  // Starts `task` on a thread of its own. Without a thread to spare (or the
  // memory for one) it runs here, after killing the program so that its pipes
  // end and the copy cannot block on a program that waits for one of its other
  // streams. Nothing the task throws leaves it; it closes its pipe before it logs.
  template <class Task>
  void StartTask(std::vector<std::thread>& tasks, Task task) {
    auto guarded = [task]() mutable noexcept {
      try {
        task();
      } catch (...) {
        // Only a record could not be written: the copy itself is over.
      }
    };
    try {
      tasks.emplace_back(guarded);
    } catch (...) {
      (void)cmd_.Signal(SIGKILL);
      guarded();
    }
  }

  // Returns once the program has exited, or kills it once the context ends.
  void KillOnContextEnd(const ctx::Context& c) {
    pollfd exited{cmd_.WaitFd(), POLLIN, 0};
    auto r = ctx::Poll(c, std::span<pollfd>(&exited, 1));
    if (!r && c.Done()) (void)cmd_.Signal(SIGKILL);
  }

  errs::Status WaitProcess(const ctx::Context& c) {
    int64_t stdinBytesRead = 0, stdoutBytesWritten = 0, stderrBytesWritten = 0;
    const loggr::LoggerPtr logger = logger_;
    // The runner's own capture goes to disk as it comes, never whole into memory.
    std::optional<OutputSpool> captured;
    if (!options_ || !options_->Stderr) captured.emplace(logDir_, kExcerptLimit);
    std::vector<std::thread> tasks;

    if (stdinPipe_.valid()) {
      StartTask(tasks, [&] {
        sys::FdWriter to(stdinPipe_.get());
        CopyResult r = Copy(*options_->Stdin, to);
        stdinBytesRead = r.bytes;
        stdinPipe_.Reset();
        if (r.err && !c.Done()) logger->Error("write stdin", {{"error", r.err}});
      });
    }
    if (stdoutPipe_.valid()) {
      StartTask(tasks, [&] {
        sys::FdReader from(stdoutPipe_.get());
        CopyResult r = Copy(from, *options_->Stdout);
        stdoutBytesWritten = r.bytes;
        // Nobody reads any more: the program's next write must fail, not block.
        stdoutPipe_.Reset();
        if (r.err && !c.Done()) logger->Error("read stdout", {{"error", r.err}});
      });
    }
    sys::Writer* err_to = captured ? &*captured : options_->Stderr;
    StartTask(tasks, [&] {
      sys::FdReader from(stderrPipe_.get());
      CopyResult r = Copy(from, *err_to);
      stderrBytesWritten = r.bytes;
      stderrPipe_.Reset();
      if (r.err) logger->Error("read stderr", {{"error", r.err}});
    });

    KillOnContextEnd(c);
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
