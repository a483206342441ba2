#include "cmd/runtarn/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/runtarn/launcher.h"
#include "cmd/runtarn/statusfiles.h"
#include "cmd/runtarn/supervise.h"
#include "internal/pkg/config/app.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/version/version.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/proc/proc.h"
#include "orvane-common/rotfile/rotfile.h"
#include "orvane-common/sys/sys.h"

extern char** environ;

namespace runtarn {

namespace ctx = orvane::ctx;
namespace errs = orvane::errs;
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
constexpr std::string_view kVersionEntry = "RUNTARN_VERSION=";

std::atomic<int64_t>& stopTimeoutOverride() {
  static std::atomic<int64_t> ns{INT64_MIN};
  return ns;
}

Executable executableIn(std::string name) {
  return {sys::JoinPath({env::Env().Path(env::kInternalBinDir), name}), name};
}

// Our own environment with the launcher's version last; an inherited entry of the
// same name is dropped so that the child sees exactly one.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(kVersionEntry)) out.emplace_back(*e);
  }
  out.push_back(std::string(kVersionEntry) + tarn::version::Get().String());
  return out;
}

std::unique_ptr<rotfile::Writer> recorder(const std::string& name, std::string_view stream) {
  rotfile::Options o;
  o.fileName = sys::JoinPath({env::Env().Path(env::kLogDir), name + "." + std::string(stream)});
  o.maxSize = kOutputFileSize;
  o.backups = kOutputBackups;
  o.compress = true;
  return std::make_unique<rotfile::Writer>(std::move(o));
}

// A one-shot event that any number of threads can poll.
struct Event {
  Event() : Event(ctx::WithCancel(ctx::Context::Background())) {}
  explicit Event(ctx::WithCancelResult r) : ctx(std::move(r.ctx)), raise(std::move(r.cancel)) {}
  ctx::Context ctx;
  ctx::CancelFunc raise;
};

// Copies one output stream of the child into its file on a thread of its own,
// until the stream ends, the file fails or the run gives up on the stream.
class StreamCopy {
 public:
  StreamCopy(sys::Fd readEnd, rotfile::Writer& file, const ctx::Context& giveUp)
      : readEnd_(std::move(readEnd)), file_(file), giveUp_(giveUp) {}
  StreamCopy(const StreamCopy&) = delete;
  StreamCopy& operator=(const StreamCopy&) = delete;
  ~StreamCopy() { Join(); }

  void Start() { thread_ = std::thread([this] { run(); }); }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  const Event& finished() const { return finished_; }
  // Valid once finished.
  const errs::Error& err() const { return err_; }

 private:
  void run() {
    err_ = copy();
    // Closing our end makes the child's next write fail with a broken pipe
    // instead of blocking forever on a stream nobody reads.
    readEnd_.Reset();
    finished_.raise();
  }

  errs::Error copy() {
    // Non-blocking, so the thread can also watch giveUp while the stream is quiet.
    // Only our own end changes: the child's end is a separate open file.
    int fd = readEnd_.get();
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
      return errs::Error::FromErrno(errno, "set non-blocking");
    }
    std::unique_ptr<char[]> buf(new char[kCopyChunk]);
    for (;;) {
      ssize_t n = ::read(fd, buf.get(), kCopyChunk);
      if (n > 0) {
        if (auto s = file_.Write({buf.get(), static_cast<size_t>(n)}); !s) return s.error();
        continue;
      }
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errs::Error::FromErrno(errno, "read child output");
      pollfd p{fd, POLLIN, 0};
      if (!ctx::Poll(giveUp_, {&p, 1})) return {};
    }
  }

  sys::Fd readEnd_;
  rotfile::Writer& file_;
  ctx::Context giveUp_;
  Event finished_;
  errs::Error err_;
  std::thread thread_;
};

// One run of the daemon as a child process.
class ChildRun {
 public:
  ChildRun(const ctx::Context& root, Executable exe, std::vector<std::string> args)
      : root_(root), exe_(std::move(exe)), args_(std::move(args)),
        stdout_(recorder(exe_.name, "stdout")), stderr_(recorder(exe_.name, "stderr")) {}
  ChildRun(const ChildRun&) = delete;
  ChildRun& operator=(const ChildRun&) = delete;

  int Run() {
    int result = startAndWait();
    finish();
    return result;
  }

 private:
  const orvane::slog::Logger& logger() const { return state().logger; }

  int startAndWait() {
    if (auto s = start(); !s) {
      logPrintError("couldn't start child", {{"error", s.error()}, {"childPath", exe_.path}});
      return 1;
    }
    logger().Debug("child started", {{"childName", exe_.name}, {"pid", child_.pid()}});
    if (auto s = await(); !s) {
      // The wait itself broke down; neither the child nor a descendant holding
      // its streams may keep this run alive.
      giveUp_.raise();
      (void)child_.Signal(SIGKILL);
      (void)child_.Wait(ctx::Context::Background());
      logPrintError("child failure", {{"error", s.error()}});
      return 1;
    }
    return classify();
  }

  errs::Status start() {
    if (errs::Error e = root_.Err()) return errs::Fail(e);
    auto out = sys::MakePipe();
    if (!out) return errs::Fail(out.error());
    auto err = sys::MakePipe();
    if (!err) return errs::Fail(err.error());

    proc::SpawnOptions o;
    o.path = exe_.path;
    o.argv.push_back(exe_.path);
    o.argv.insert(o.argv.end(), args_.begin(), args_.end());
    o.env = childEnvironment();
    o.stdout_fd = out->write.get();
    o.stderr_fd = err->write.get();
    auto child = proc::Spawn(o);
    if (!child) return errs::Fail(child.error());
    child_ = std::move(*child);

    outCopy_ = std::make_unique<StreamCopy>(std::move(out->read), *stdout_, giveUp_.ctx);
    errCopy_ = std::make_unique<StreamCopy>(std::move(err->read), *stderr_, giveUp_.ctx);
    outCopy_->Start();
    errCopy_->Start();
    return {};
  }

  // Returns once the child has been reaped and both of its streams are closed,
  // starting the stop sequence if the root context ends first.
  errs::Status await() {
    bool outDone = false, errDone = false;
    while (!status_ || !outDone || !errDone) {
      pollfd fds[4];
      nfds_t n = 0;
      if (!status_) fds[n++] = {child_.WaitFd(), POLLIN, 0};
      if (!stopper_.joinable()) fds[n++] = {root_.Fd(), POLLIN, 0};
      if (!outDone) fds[n++] = {outCopy_->finished().ctx.Fd(), POLLIN, 0};
      if (!errDone) fds[n++] = {errCopy_->finished().ctx.Fd(), POLLIN, 0};
      int timeout = stopper_.joinable() ? -1 : root_.PollTimeoutMs();
      if (::poll(fds, n, timeout) < 0 && errno != EINTR) return errs::FailErrno(errno, "poll");

      if (!stopper_.joinable() && root_.Done()) stopper_ = std::thread([this] { stop(); });
      if (!status_) {
        auto r = child_.TryReap();
        if (!r) return errs::Fail(r.error());
        status_ = *r;
      }
      outDone = outCopy_->finished().ctx.Done();
      errDone = errCopy_->finished().ctx.Done();
    }
    return {};
  }

  // The stop sequence: arm the watchdog, then ask the child to end.
  void stop() {
    const auto killAfter = stopTimeout() - std::chrono::seconds(1);
    watchdog_ = std::thread([this, killAfter] { watch(killAfter); });
    logger().Debug("sending SIGTERM to the child");
    auto s = child_.Signal(SIGTERM);
    if (!s && !s.error().Is(proc::ProcessFinished())) {
      logger().Error("couldn't send signal to child", {{"error", s.error()}});
    }
    termResult_ = std::move(s);
  }

  void watch(ctx::Duration killAfter) {
    if (!ctx::Sleep(done_.ctx, killAfter)) return;
    logger().Debug("sending SIGKILL to the child");
    if (auto s = child_.Signal(SIGKILL); !s) {
      logger().Error("couldn't send SIGKILL to child", {{"error", s.error()}});
    }
    // A descendant may still hold the child's streams; the launcher was told to
    // stop and must not wait for it beyond the stop timeout.
    giveUp_.raise();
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
    if (outCopy_->err()) return outCopy_->err();
    return errCopy_->err();
  }

  int classify() {
    if (stopper_.joinable()) stopper_.join();
    errs::Error err = waitError();
    if (!err) {
      logPrintError("child exited gracefully, but unsolicited");
      return 1;
    }
    if (errs::IsCanceled(err) || errs::IsDeadlineExceeded(err)) {
      logger().Debug("child exited gracefully");
      return 0;
    }
    if (const auto* exit = err.As<proc::ExitStatusError>()) {
      logExit(exit->status());
      return 1;
    }
    logPrintError("child failure", {{"error", err}});
    return 1;
  }

  static void logExit(int status) {
    const int low = status & 0x7f;
    if (low == 0) {
      logPrintError("child exited with non-zero status", {{"exitStatus", (status >> 8) & 0xff}});
    } else if (low == 0x7f) {
      logPrintError("child exited abnormally", {{"waitStatus", status}});
    } else {
      logPrintError("a signal terminated the child", {{"signal", proc::SignalDescription(low)}});
    }
  }

  void finish() {
    if (stopper_.joinable()) stopper_.join();
    if (outCopy_) outCopy_->Join();
    if (errCopy_) errCopy_->Join();
    (void)stdout_->Close();
    (void)stderr_->Close();
    done_.raise();
    if (watchdog_.joinable()) watchdog_.join();
  }

  const ctx::Context& root_;
  const Executable exe_;
  const std::vector<std::string> args_;
  std::unique_ptr<rotfile::Writer> stdout_;
  std::unique_ptr<rotfile::Writer> stderr_;
  Event done_;
  Event giveUp_;
  proc::Child child_;
  std::unique_ptr<StreamCopy> outCopy_;
  std::unique_ptr<StreamCopy> errCopy_;
  std::optional<int> status_;
  std::thread stopper_;
  std::thread watchdog_;
  std::optional<errs::Status> termResult_;
};

int overlay(const Executable& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe.name};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--exit-status-file");
  argv.push_back(exitStatusFile());
  // A daemon that dies without writing its status then leaves an empty file,
  // which the next start reads as unhealthy. touchFile reports its own failure.
  (void)touchFile(exitStatusFile());
  state().logger.Debug("going to overlay the executable with child image",
                       {{"childPath", exe.path}, {"pid", ::getpid()}});
  if (state().logCloser) (void)state().logCloser->Close();
  errs::Error err = proc::Exec(exe.path, argv);
  logPrintError("couldn't overlay the executable", {{"error", err}});
  return 2;
}

}  // namespace

std::chrono::nanoseconds stopTimeout() {
  if (int64_t ns = stopTimeoutOverride().load(); ns != INT64_MIN) return std::chrono::nanoseconds(ns);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(tarn::config::App().Installer.StopTimeout);
}

void overrideStopTimeout(std::optional<std::chrono::nanoseconds> timeout) {
  stopTimeoutOverride().store(timeout ? timeout->count() : INT64_MIN);
}

Executable daemonExecutable() { return executableIn("tarn"); }
Executable superExecutable() { return executableIn("tarnsuper"); }
bool haveDaemonExecutable() { return proc::IsExecutableFile(daemonExecutable().path); }
bool haveSuperExecutable() { return proc::IsExecutableFile(superExecutable().path); }

int runDaemon(const ctx::Context& rootContext, const RunOptions& opts) {
  Executable exe = superExecutable();
  std::vector<std::string> args;
  if (!opts.privilegeSeparation) {
    if (::geteuid() == 0) logPrintWarning("no privilege separation");
    exe = daemonExecutable();
    args.push_back("daemon");
  }
  if (opts.overlay) return overlay(exe, args);
  ChildRun run(rootContext, std::move(exe), std::move(args));
  return run.Run();
}

}  // namespace runtarn
