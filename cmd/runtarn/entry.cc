#include "cmd/runtarn/entry.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "cmd/runtarn/counter.h"
#include "cmd/runtarn/enable_service.h"
#include "cmd/runtarn/phase_status.h"
#include "cmd/runtarn/report.h"
#include "cmd/runtarn/runner.h"
#include "cmd/runtarn/single_instance.h"
#include "cmd/runtarn/stale_packages.h"
#include "cmd/runtarn/statusfiles.h"
#include "internal/pkg/config/app.h"
#include "internal/pkg/config/runtime.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/exitstatus/exitstatus.h"
#include "internal/pkg/logutil/logutil.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "internal/pkg/systeminfo/systeminfo.h"
#include "orvane-common/backoff/backoff.h"
#include "orvane-common/flag/flag.h"
#include "orvane-common/notify/notify.h"
#include "orvane-common/proc/proc.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace errs = orvane::errs;
namespace ctx = orvane::ctx;
namespace slog = orvane::slog;
namespace sys = orvane::sys;
namespace es = tarn::exitstatus;
namespace notify = orvane::notify;
using namespace std::chrono_literals;

namespace {

// An unhealthy end this soon after boot is blamed on the restart, not the daemon.
constexpr std::chrono::nanoseconds kFreshBoot = 180s;

// Beyond the stop timeout, the time a stop may take to reap the killed daemon,
// close its files and end: what the service manager is asked to wait for.
constexpr std::chrono::nanoseconds kStopNoticeMargin = 5s;

constexpr std::string_view kNotToldWarning = "couldn't notify the service manager";

void writeStderr(std::string_view text) { (void)sys::WriteAll(STDERR_FILENO, text); }

void onSigpipe(int) {}

[[noreturn]] void reportFatal() {
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      writeStderr(std::string(ex.what()) + "\n");
    } catch (...) {
      writeStderr("fatal error: unknown exception\n");
    }
  }
  std::abort();
}

struct Flags {
  const bool* version = nullptr;
  const bool* overlay = nullptr;
  const bool* privilegeSeparation = nullptr;
  const bool* enableService = nullptr;  // defined on platform kelmo only
};

Flags defineFlags(orvane::flag::FlagSet& set, bool withEnableService) {
  Flags f;
  f.version = set.Bool("version", false, "print version and exit");
  f.overlay = set.Bool("overlay", false, "become the daemon by overlaying the executable");
  f.privilegeSeparation = set.Bool("privilege-separation", true, "run the daemon as an unprivileged user");
  if (withEnableService) f.enableService = set.Bool("enable-service", false, "enable the TARN service");
  return f;
}

StartInfo gatherStartInfo(std::span<const std::string> args) {
  StartInfo info;
  info.args.assign(args.begin(), args.end());
  info.version = tarn::version::Get();
  info.pid = ::getpid();
  info.ppid = ::getppid();
  info.platform = tarn::env::Env().Platform();
  info.stage = tarn::config::Runtime().Stage().String();
  info.appConfigFiles = tarn::config::AppConfigFiles();
  for (const std::string& name : tarn::config::ProxyEnvVars()) {
    if (const char* value = std::getenv(name.c_str())) info.proxyEnv.emplace_back(name, value);
  }
  return info;
}

// Everything after the start-up record: the command line, the one-shot actions and
// refusals, the single-instance claim (kept in `enforcer` for the caller to close),
// the signal task and the supervision.
es::ExitStatus run(const Launcher& launcher, std::span<const std::string> args,
                   std::unique_ptr<tarn::singleinstance::Enforcer>& enforcer) {
  orvane::flag::FlagSet set("runtarn");
  const Flags flags = defineFlags(set, tarn::env::Env().Platform() == "kelmo");
  if (auto parsed = set.Parse(args.empty() ? args : args.subspan(1)); !parsed) {
    if (parsed.error().Is(orvane::flag::ErrHelp())) return es::Success;
    launcher.logPrintError("couldn't parse command line", {{"error", parsed.error()}});
    return es::BadUsage;
  }
  if (!set.Args().empty()) {
    launcher.logPrintError("unexpected arguments", {{"args", set.Args()}});
    return es::BadUsage;
  }
  if (*flags.version) {
    (void)sys::WriteAll(STDOUT_FILENO, tarn::version::Get().String() + "\n");
    return es::Success;
  }
  if (flags.enableService && *flags.enableService) {
    return launcher.enableService() ? es::Success : es::GeneralFailure;
  }
  if (::geteuid() != 0 && *flags.privilegeSeparation) {
    launcher.logPrintError("this application must be run as root or with the --privilege-separation=false option");
    return es::MustBeRoot;
  }
  enforcer = singleInstanceEnforcer(launcher.logger());
  if (!enforcer) return es::AlreadyRunning;
  // Only with the claim held: then no installation or update can be using one.
  removeStalePackageDirs(launcher.logger(), tarn::env::Env().Path(tarn::env::kTempDir));

  auto signals = launcher.startSignalTask();
  if (!signals) {
    // Without the subscription SIGTERM could never stop us: refuse to run.
    launcher.logPrintError("couldn't subscribe to SIGTERM", {{"error", signals.error()}});
    return es::GeneralFailure;
  }

  const RunOptions runOptions{*flags.overlay, *flags.privilegeSeparation};
  Supervision supervision = launcher.armSupervision(runOptions);
  supervision.signals = signals->get();
  // Ready before the first installation, so that a long one never trips the
  // service manager's start timeout.
  if (auto told = launcher.notifier().Ready(); !told) {
    launcher.logPrintWarning(kNotToldWarning, {{"notification", "READY=1"}, {"error", told.error()}});
  }
  const int result = launcher.mainLoop(supervision, runOptions);
  // The signal task is joined when `signals` goes out of scope, after ending the context.
  return result == 0 ? es::Success : es::GeneralFailure;
}

}  // namespace

void setUpProcess() {
  std::set_terminate(reportFatal);

  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);

  struct sigaction sa{};
  sa.sa_handler = onSigpipe;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::string programName() {
  auto path = runningExecutable();
  if (!path) return "tarn";
  return sys::BaseName(*path);
}

std::unique_ptr<tarn::services::selfupdate::Installer> newSelfUpdateInstaller(const slog::Logger& logger,
                                                                              const notify::Notifier& notifier) {
  namespace selfupdate = tarn::services::selfupdate;
  return selfupdate::NewInstaller(
      {selfupdate::WithLogger(logger), selfupdate::WithInstallingVersion([&notifier](const std::string& v) {
         (void)notifier.Status(installingStatus(v));
       })});
}

Launcher initialize(std::optional<std::string_view> notifySocket) {
  tarn::logutil::NewLoggerResult lr = tarn::logutil::NewLogger(stderrIsJournal());
  auto notifier = notify::Notifier::Open(notifySocket);
  auto [rootContext, rootCancel] = ctx::WithCancel(ctx::Context::Background());
  Launcher launcher({
      .logger = lr.logger,
      .logCloser = lr.closer,
      .restartPolicy = orvane::backoff::NewPolicy({5s, 10s, 30s, 1min, 3min, 6min, 10min}, 0.1),
      .installers = newSelfUpdateInstaller,
      // Loaded by the logger set-up just before, and fixed from then on.
      .stopTimeout = tarn::config::App().Installer.StopTimeout,
      .serviceManager = {},
      .notifier = std::make_shared<const notify::Notifier>(notifier ? std::move(*notifier) : notify::Notifier()),
      .rootContext = rootContext,
      .rootCancel = rootCancel,
  });
  if (lr.err) launcher.logPrintError("there is a problem with the logger", {{"error", lr.err}});
  if (!notifier) {
    launcher.logPrintWarning("couldn't open the service manager's notification socket",
                             {{"error", notifier.error()}});
  }
  return launcher;
}

int Launcher::main2(std::span<const std::string> args) const {
  deps_.logger.With(startAttrs(gatherStartInfo(args))).Info("runtarn starts");

  std::unique_ptr<tarn::singleinstance::Enforcer> enforcer;
  const es::ExitStatus status = run(*this, args, enforcer);
  if (enforcer) (void)enforcer->Close();
  deps_.logger.Info("runtarn ends", {{"exitStatus", status.String()}});
  return static_cast<int>(status.Code());
}

Supervision Launcher::armSupervision(const RunOptions& opts) const {
  Supervision s;
  s.daemonOK = haveDaemonExecutable();
  if (s.daemonOK && opts.privilegeSeparation) s.daemonOK = haveSuperExecutable();

  const std::string counterFile =
      opts.overlay ? sys::JoinPath({tarn::env::Env().Path(tarn::env::kVarStateDir), "failures"}) : "";
  s.failureCounter = newCounter(deps_.logger, counterFile).c;  // a bad counter file is reported there

  // The previous overlay run left its exit status; a failure right after a host
  // restart is blamed on the restart, not counted against the daemon.
  if (!opts.overlay || !s.daemonOK) return s;
  LastExitStatus last = lastExitStatus(deps_.logger);
  if (!last.err && last.status == es::Success) {
    (void)s.failureCounter.reset();
    return s;
  }
  s.daemonOK = false;
  auto uptime = tarn::systeminfo::Uptime();
  if (!uptime || *uptime >= kFreshBoot) {
    (void)s.failureCounter.increment();
    return s;
  }
  deps_.logger.Debug("ignoring unhealthy daemon after system restart", {{"uptime", *uptime}});
  s.daemonOK = true;
  (void)s.failureCounter.reset();
  return s;
}

errs::Result<std::unique_ptr<SignalTask>> Launcher::startSignalTask() const {
  return SignalTask::Start(deps_.rootContext, deps_.rootCancel, deps_.logger, *deps_.notifier, deps_.stopTimeout);
}

slog::Attrs startAttrs(const StartInfo& info) {
  slog::Attrs attrs = {
      {"args", info.args},
      {"branch", info.version.Branch},
      {"build", info.version.BuildNumber},
      {"gitHash", info.version.GitHash},
      {"pid", static_cast<int64_t>(info.pid)},
      {"platform", info.platform},
      {"ppid", static_cast<int64_t>(info.ppid)},
      {"stage", info.stage},
      {"version", info.version.Version},
  };
  if (!info.appConfigFiles.empty()) attrs.push_back({"appConfigFiles", info.appConfigFiles});
  for (const auto& [name, value] : info.proxyEnv) {
    attrs.push_back({"env." + name, redactProxyCredentials(value)});
  }
  return attrs;
}

namespace {

// Where the part after "scheme://" starts, or 0 without a well-formed scheme; a
// "://" inside a password is no scheme.
size_t authorityStart(std::string_view value) {
  size_t sep = value.find("://");
  if (sep == std::string_view::npos || sep == 0) return 0;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!alpha(value[0])) return 0;
  for (char c : value.substr(0, sep)) {
    if (!alpha(c) && !digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return sep + 3;
}

}  // namespace

std::string redactProxyCredentials(std::string_view value) {
  // Readers disagree on where the credentials end: a URL parser stops the authority at
  // the first '/', '?' or '#' and takes the last '@' before it, curl takes the first
  // '@', and a password may hold all of these unescaped. A proxy has no use for a path,
  // so everything up to the last '@' counts as credentials: what any reader could take
  // for a secret is masked.
  size_t authority = authorityStart(value);
  size_t at = value.rfind('@');
  if (at == std::string_view::npos || at <= authority) return std::string(value);
  std::string_view credentials = value.substr(authority, at - authority);
  std::string out(value.substr(0, authority));
  // The user name stays beside a password, unless another reader would find a
  // credential of its own inside it; a user name alone may be a token.
  size_t colon = credentials.find(':');
  if (colon != std::string_view::npos && credentials.substr(0, colon).find_first_of("@/?#") == std::string_view::npos) {
    out += credentials.substr(0, colon + 1);
  }
  out += "xxxxx";
  out += value.substr(at);
  return out;
}

struct SignalTask::Impl {
  sys::Fd signals;
  ctx::Context root = ctx::Context::Background();
  ctx::CancelFunc cancel;
  // Ends the wait without a stop, for StopTaking.
  ctx::Context retired = ctx::Context::Background();
  ctx::CancelFunc retire = [] {};
  slog::Logger logger;
  const notify::Notifier* notifier = nullptr;
  std::chrono::nanoseconds stopTimeout{};
  std::thread thread;

  void waitForFirst() {
    pollfd fds[1] = {{signals.get(), POLLIN, 0}};
    auto ready = ctx::Poll(retired, fds);
    if (!ready) {
      // Without a working wait SIGTERM could never stop us: stop now. A task
      // retired on purpose, or a root that ended, needs nothing more.
      if (!retired.Done()) cancel();
      return;
    }
    signalfd_siginfo info{};
    if (::read(signals.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) {
      cancel();
      return;
    }
    logger.Debug("signal received", {{"signal", orvane::proc::SignalDescription(static_cast<int>(info.ssi_signo))}});
    // The stop must not wait for the service manager to take the news.
    cancel();
    auto told = notifier->Stopping(kStoppingStatus, std::chrono::ceil<std::chrono::microseconds>(
                                                        stopTimeout + kStopNoticeMargin));
    if (!told) logPrintWarning(logger, kNotToldWarning, {{"notification", "STOPPING=1"}, {"error", told.error()}});
  }
};

errs::Result<std::unique_ptr<SignalTask>> SignalTask::Start(ctx::Context root, ctx::CancelFunc cancel,
                                                            slog::Logger logger, const notify::Notifier& notifier,
                                                            std::chrono::nanoseconds stopTimeout) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  int fd = ::signalfd(-1, &term, SFD_CLOEXEC | SFD_NONBLOCK);
  if (fd < 0) return errs::FailErrno(errno, "signalfd");
  auto impl = std::make_unique<Impl>();
  impl->signals = sys::Fd(fd);
  // The wait ends with the root context too: a child of it.
  auto [retired, retire] = ctx::WithCancel(root);
  impl->root = std::move(root);
  impl->cancel = std::move(cancel);
  impl->retired = std::move(retired);
  impl->retire = std::move(retire);
  impl->logger = std::move(logger);
  impl->notifier = &notifier;
  impl->stopTimeout = stopTimeout;
  impl->thread = std::thread([p = impl.get()] { p->waitForFirst(); });
  return std::unique_ptr<SignalTask>(new SignalTask(std::move(impl)));
}

SignalTask::SignalTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

void SignalTask::StopTaking() {
  impl_->retire();
  if (impl_->thread.joinable()) impl_->thread.join();
}

SignalTask::~SignalTask() {
  impl_->cancel();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace runtarn
