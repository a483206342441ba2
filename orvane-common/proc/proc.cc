#include "orvane-common/proc/proc.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "orvane-common/proc/pidfd_support.h"
#include "orvane-common/sys/sys.h"

extern char** environ;

namespace orvane::proc {

namespace {

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Reaps `pid`, blocking; retries EINTR. Returns the raw status or -errno.
int BlockingReap(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -errno;
  }
}

void KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  BlockingReap(pid);
}

std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Sets a signal's bit even for glibc's internal real-time signals, which
// sigaddset refuses to name.
void AddAnySignal(sigset_t* set, int sig) {
  constexpr size_t kBits = 8 * sizeof(unsigned long);
  size_t bit = static_cast<size_t>(sig - 1);
  set->__val[bit / kBits] |= 1UL << (bit % kBits);
}

}  // namespace

// Shared by the handle and, on the fallback path or after Detach, a reaper thread.
class State {
 public:
  pid_t pid = -1;
  sys::Fd pidfd;     // set on the pidfd path
  sys::Fd exit_fd;   // fallback: an eventfd the reaper thread makes readable
  bool fallback = false;
  bool leadsGroup = false;

  std::mutex mu;
  bool reaped = false;  // guarded by mu; once set, pid may belong to someone else
  // Fallback, guarded by mu: the child has exited and stays a zombie, keeping
  // its pid and its group's id, until the handle reaps it...
  bool exited = false;
  // ...or, once the handle gave it up, until the reaper thread does.
  bool detached = false;
  int status = 0;
  errs::Error waitError;

  int WaitFd() const { return fallback ? exit_fd.get() : pidfd.get(); }

  // Caller holds mu.
  errs::Result<std::optional<int>> ReapedResult() const {
    if (waitError) return errs::Fail(waitError);
    return std::optional<int>(status);
  }

  // Caller holds mu; the child has exited.
  void ReapExited() {
    if (int st = BlockingReap(pid); st < 0) {
      waitError = errs::Error::FromErrno(-st, "wait");
    } else {
      status = st;
    }
    reaped = true;
  }

  // The fallback watcher: waits without reaping, so that the pid stays a
  // zombie and neither kill() nor a group signal can hit a stranger. It reaps
  // only a child the handle has given up.
  void ReapLoop() {
    siginfo_t info{};
    int err = 0;
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) {
        err = errno;
        break;
      }
    }
    std::lock_guard lock(mu);
    exited = true;
    if (err != 0) {
      waitError = errs::Error::FromErrno(err, "wait");
      reaped = true;
    } else if (detached) {
      ReapExited();
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(exit_fd.get(), &one, sizeof one);
  }
};

const errs::Error& ProcessFinished() {
  static const errs::Error e = errs::Error::New("process already finished");
  return e;
}

std::atomic<bool>& internal::kernelLacksPidfd() {
  static std::atomic<bool> lacks{false};
  return lacks;
}

Child::Child(Child&& o) noexcept : state_(std::move(o.state_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Abandon(true);
    state_ = std::move(o.state_);
  }
  return *this;
}

Child::~Child() { Abandon(true); }

pid_t Child::pid() const { return state_ ? state_->pid : -1; }

int Child::WaitFd() const { return state_ ? state_->WaitFd() : -1; }

std::optional<int> Child::status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->reaped || state_->waitError) return std::nullopt;
  return state_->status;
}

errs::Status Child::Signal(int sig) const {
  if (!state_) return errs::Fail("signal: no process");
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.reaped) return errs::Fail(ProcessFinished());
  if (s.fallback) {
    if (s.exited) return errs::Fail(ProcessFinished());
    if (::kill(s.pid, sig) == 0) return {};
  } else {
    // An exited child cannot receive anything; say so instead of reporting a
    // signal the kernel silently drops on the zombie.
    pollfd p{s.pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) return errs::Fail(ProcessFinished());
    if (PidfdSendSignal(s.pidfd.get(), sig) == 0) return {};
  }
  if (errno == ESRCH) return errs::Fail(ProcessFinished());
  return errs::FailErrno(errno, "signal");
}

errs::Status Child::SignalGroup(int sig) const {
  if (!state_) return errs::Fail("signal group: no process");
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.reaped) return errs::Fail(ProcessFinished());
  if (!s.leadsGroup) return errs::Fail("signal group: the process leads no group");
  if (::kill(-s.pid, sig) == 0) return {};
  if (errno == ESRCH) return errs::Fail(ProcessFinished());
  return errs::FailErrno(errno, "signal group");
}

errs::Result<std::optional<int>> Child::TryReap() {
  if (!state_) return errs::Fail("wait: no process");
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.reaped) return s.ReapedResult();
  if (s.fallback) {
    if (!s.exited) return std::optional<int>();
    s.ReapExited();
    return s.ReapedResult();
  }
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(s.pid, &status, WNOHANG);
    if (r == 0) return std::optional<int>();
    if (r == s.pid) break;
    if (errno == EINTR) continue;
    s.waitError = errs::Error::FromErrno(errno, "wait");
    s.reaped = true;
    return errs::Fail(s.waitError);
  }
  s.reaped = true;
  s.status = status;
  return std::optional<int>(status);
}

errs::Result<int> Child::Wait(const ctx::Context& c) {
  for (;;) {
    auto r = TryReap();
    if (!r) return errs::Fail(r.error());
    if (*r) return **r;
    pollfd p{WaitFd(), POLLIN, 0};
    auto polled = ctx::Poll(c, std::span<pollfd>(&p, 1));
    if (!polled) return errs::Fail(polled.error());
  }
}

void Child::Detach() { Abandon(false); }

void Child::Abandon(bool kill) {
  std::shared_ptr<State> s = std::move(state_);
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    if (s->reaped) return;
    if (kill && !s->exited) {
      if (s->fallback) {
        ::kill(s->pid, SIGKILL);
      } else {
        PidfdSendSignal(s->pidfd.get(), SIGKILL);
      }
    }
    if (s->fallback) {
      // The reaper thread reaps it once it exits; a zombie already waiting is reaped here.
      if (s->exited) {
        s->ReapExited();
      } else {
        s->detached = true;
      }
      return;
    }
  }
  pid_t pid = s->pid;
  try {
    std::thread([pid] { BlockingReap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: a killed child dies at once, so reap it here; a
    // detached one stays a zombie until we exit rather than block the caller.
    if (kill) BlockingReap(pid);
  }
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0;
}

errs::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  // Without PATH nothing is searched, rather than guessing a default list.
  const char* env = ::getenv("PATH");
  std::string_view dirs = env ? env : "";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return errs::Fail(errs::Error::WithCause(
      "exec: \"" + name + "\": executable file not found in $PATH", errs::Error::FromErrno(ENOENT)));
}

namespace {

// Where a child's standard streams come from: a borrowed descriptor, or -1
// for the null device. A borrowed descriptor among 0..2 that is not its own
// target would be overwritten by an earlier redirection, so it is lifted above 2.
class StandardSources {
 public:
  // Returns an errno value, or 0.
  int Prepare(const SpawnOptions& o) {
    const int given[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
    for (int target = 0; target < 3; ++target) {
      int fd = given[target];
      if (fd >= 0 && fd < 3 && fd != target) {
        fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return errno;
        lifted_.emplace_back(fd);
      }
      fds_[target] = fd;
    }
    return 0;
  }
  int operator[](int target) const { return fds_[target]; }

 private:
  int fds_[3] = {-1, -1, -1};
  std::vector<sys::Fd> lifted_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Returns an errno value, or 0.
  int Prepare(const SpawnOptions& o, const StandardSources& sources) {
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    // Otherwise glibc's posix_spawn leaves its internal signals ignored in the
    // child, and an ignored signal stays ignored across exec.
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; ++sig) AddAnySignal(&all, sig);
    if (int e = ::posix_spawnattr_setsigmask(&attr_, &empty)) return e;
    if (int e = ::posix_spawnattr_setsigdefault(&attr_, &all)) return e;
    if (o.newProcessGroup) {
      flags |= POSIX_SPAWN_SETPGROUP;
      if (int e = ::posix_spawnattr_setpgroup(&attr_, 0)) return e;
    }
    if (int e = ::posix_spawnattr_setflags(&attr_, flags)) return e;
    // Before the redirections, which may overwrite a low descriptor.
    if (o.dirFd >= 0) {
      if (int e = ::posix_spawn_file_actions_addfchdir_np(&actions_, o.dirFd)) return e;
    }
    for (int target = 0; target < 3; ++target) {
      if (int e = Redirect(sources[target], target)) return e;
    }
    // What a library opened without close-on-exec (libcurl's sockets) stays here.
    return ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  int Redirect(int fd, int target) {
    if (fd < 0) {
      int mode = target == 0 ? O_RDONLY : O_WRONLY;
      return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
    }
    // glibc clears close-on-exec when fd == target (dup2 onto itself).
    return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Returns an errno value, or 0.
int SpawnByPosixSpawn(pid_t* pid, const std::string& path, const SpawnOptions& o,
                      const StandardSources& sources, char* const* argv, char* const* envp) {
  SpawnSetup setup;
  if (int e = setup.Prepare(o, sources)) return e;
  return ::posix_spawn(pid, path.c_str(), setup.actions(), setup.attr(), argv, envp);
}

// What the child of a clone-based start works from. The child is a copy of a
// process that may have many threads, so it may neither allocate nor take a
// lock: everything is prepared here, and it makes raw system calls only.
struct CloneStart {
  const char* path;
  char* const* argv;
  char* const* envp;
  int sources[3];
  int dir;  // the working directory to take, or -1
  bool newProcessGroup;
  int deathSignal;
  pid_t parent;
  int report;  // close-on-exec pipe that carries the errno of a failed step back
};

// The kernel's own sigaction layout, for rt_sigaction without the library.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};
constexpr long kKernelSigsetSize = sizeof(uint64_t);
constexpr int kKernelSignals = 64;
constexpr int kCannotRun = 127;

#define ORVANE_PROC_CHILD_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

[[noreturn]] ORVANE_PROC_CHILD_CODE void CloneChildFail(const CloneStart& start) {
  int err = errno != 0 ? errno : EINVAL;
  ::syscall(SYS_write, start.report, &err, sizeof err);
  ::syscall(SYS_exit_group, kCannotRun);
  __builtin_unreachable();
}

// Redirects one standard stream, leaving it without close-on-exec.
ORVANE_PROC_CHILD_CODE bool CloneChildRedirect(int fd, int target) {
  if (fd == target) return ::syscall(SYS_fcntl, fd, F_SETFD, 0) == 0;
  bool opened = fd < 0;
  if (opened) {
    fd = static_cast<int>(
        ::syscall(SYS_openat, AT_FDCWD, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0));
    if (fd < 0) return false;
    if (fd == target) return true;
  }
  bool ok = ::syscall(SYS_dup3, fd, target, 0) >= 0;
  if (opened) ::syscall(SYS_close, fd);
  return ok;
}

// What a library opened without close-on-exec (libcurl's sockets) stays in
// the parent. Kernels before 5.11 lack the flag: everything above the
// standard streams but `report` is closed instead, and before 5.9 nothing is.
ORVANE_PROC_CHILD_CODE void CloneChildCloseOthers(int report) {
  if (::syscall(SYS_close_range, 3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  if (report > 3) ::syscall(SYS_close_range, 3, report - 1, 0);
  ::syscall(SYS_close_range, report + 1, ~0U, 0);
}

[[noreturn]] ORVANE_PROC_CHILD_CODE void CloneChild(const CloneStart& start) {
  // Every signal stays blocked until just before exec, when none has a handler any more.
  KernelSigaction dfl{};
  for (int sig = 1; sig <= kKernelSignals; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
  }
  if (start.newProcessGroup && ::syscall(SYS_setpgid, 0, 0) != 0) CloneChildFail(start);
  // Before the redirections, which may overwrite a low descriptor.
  if (start.dir >= 0 && ::syscall(SYS_fchdir, start.dir) != 0) CloneChildFail(start);
  for (int target = 0; target < 3; ++target) {
    if (!CloneChildRedirect(start.sources[target], target)) CloneChildFail(start);
  }
  CloneChildCloseOthers(start.report);
  if (start.deathSignal != 0) {
    if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, start.deathSignal, 0, 0, 0) != 0) {
      CloneChildFail(start);
    }
    // A parent that died before the line above sends nothing: the child must
    // not run on as an orphan.
    if (::syscall(SYS_getppid) != start.parent) ::syscall(SYS_exit_group, kCannotRun);
  }
  uint64_t empty = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &empty, nullptr, kKernelSigsetSize);
  ::syscall(SYS_execve, start.path, start.argv, start.envp);
  CloneChildFail(start);
}

// Like posix_spawn, with the steps posix_spawn cannot take. The parent thread
// waits until the child has called exec or ended, then learns from the pipe
// whether a step failed. Returns an errno value, or 0.
int SpawnByClone(pid_t* pid, const std::string& path, const SpawnOptions& o,
                 const StandardSources& sources, char* const* argv, char* const* envp) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  sys::Fd report(ends[0]), reportWrite(ends[1]);
  // The standard streams are redirected onto 0..2; the pipe must lie above them.
  if (reportWrite.get() < 3) {
    int lifted = ::fcntl(reportWrite.get(), F_DUPFD_CLOEXEC, 3);
    if (lifted < 0) return errno;
    reportWrite.Reset(lifted);
  }
  const CloneStart start{path.c_str(), argv, envp, {sources[0], sources[1], sources[2]}, o.dirFd,
                         o.newProcessGroup, o.parentDeathSignal, ::getpid(), reportWrite.get()};
  // Blocks glibc's internal signals too, which pthread_sigmask refuses to touch,
  // so that no handler of ours runs in the child.
  uint64_t all = ~uint64_t{0}, old = 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize);
  // The system call, not the library's clone or fork: the child is a copy of
  // us (no CLONE_VM), and no fork handler or sanitizer hook runs on either side.
  long child = ::syscall(SYS_clone, CLONE_VFORK | SIGCHLD, nullptr, nullptr, nullptr, 0);
  if (child == 0) CloneChild(start);
  int err = child < 0 ? errno : 0;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  if (err != 0) return err;
  reportWrite.Reset();
  int failed = 0;
  ssize_t n;
  do {
    n = ::read(report.get(), &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    BlockingReap(static_cast<pid_t>(child));
    return failed;
  }
  *pid = static_cast<pid_t>(child);
  return 0;
}

errs::Status WatchByPidfd(State& s) {
  if (internal::kernelLacksPidfd()) return errs::Fail("no pidfd");
  int fd = PidfdOpen(s.pid);
  if (fd < 0) {
    if (errno == ENOSYS) internal::kernelLacksPidfd() = true;
    return errs::FailErrno(errno, "pidfd_open");
  }
  s.pidfd.Reset(fd);
  return {};
}

errs::Status WatchByThread(const std::shared_ptr<State>& s) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return errs::FailErrno(errno, "eventfd");
  s->exit_fd.Reset(fd);
  s->fallback = true;
  try {
    std::thread([s] { s->ReapLoop(); }).detach();
  } catch (const std::system_error& e) {
    return errs::FailErrno(e.code().value(), "start reaper");
  }
  return {};
}

}  // namespace

errs::Result<Child> Spawn(const SpawnOptions& o) {
  std::string path = o.path;
  if (o.searchPath) {
    auto found = LookPath(o.path);
    if (!found) return errs::Fail(found.error());
    path = *found;
  }
  StandardSources sources;
  if (int e = sources.Prepare(o)) return errs::FailErrno(e, "prepare " + path);
  std::vector<char*> argv = CStrings(o.argv);
  std::vector<char*> envp;
  if (o.env) envp = CStrings(*o.env);
  char* const* env = o.env ? envp.data() : environ;
  auto s = std::make_shared<State>();
  s->leadsGroup = o.newProcessGroup;
  int e = o.parentDeathSignal != 0 ? SpawnByClone(&s->pid, path, o, sources, argv.data(), env)
                                     : SpawnByPosixSpawn(&s->pid, path, o, sources, argv.data(), env);
  if (e != 0) return errs::FailErrno(e, "fork/exec " + path);
  if (WatchByPidfd(*s)) return Child(std::move(s));
  if (auto w = WatchByThread(s); !w) {
    // Nothing could watch the child: it must not run on unobserved.
    KillAndReap(s->pid);
    return errs::Fail(errs::Error::Wrap(w.error(), "watch " + path));
  }
  return Child(std::move(s));
}

errs::Error Exec(const std::string& path, const std::vector<std::string>& argv,
                 const std::optional<std::vector<std::string>>& env) {
  std::vector<char*> args = CStrings(argv);
  std::vector<char*> envp;
  if (env) envp = CStrings(*env);
  struct Saved {
    int sig;
    struct sigaction action;
  };
  std::vector<Saved> saved;
  saved.reserve(64);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction cur{};
    // glibc refuses its own internal signals; they are not ours to reset.
    if (::sigaction(sig, nullptr, &cur) != 0) continue;
    if (cur.sa_handler == SIG_DFL) continue;
    saved.push_back({sig, cur});
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty, old_mask;
  sigemptyset(&empty);
  ::pthread_sigmask(SIG_SETMASK, &empty, &old_mask);
  ::execve(path.c_str(), args.data(), env ? envp.data() : environ);
  int err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  for (const Saved& s : saved) ::sigaction(s.sig, &s.action, nullptr);
  return errs::Error::FromErrno(err, "exec " + path);
}

bool Exited(int status) { return WIFEXITED(status); }
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
bool Signaled(int status) { return WIFSIGNALED(status); }
int TermSignal(int status) { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }
bool CoreDumped(int status) { return WIFSIGNALED(status) && WCOREDUMP(status); }

std::string SignalDescription(int sig) {
  static constexpr std::string_view kNames[] = {
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && static_cast<size_t>(sig) < std::size(kNames)) return std::string(kNames[sig]);
  return "signal " + std::to_string(sig);
}

std::string StatusText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalDescription(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(status)) return "stop signal: " + SignalDescription(WSTOPSIG(status));
  if (WIFCONTINUED(status)) return "continued";
  return "wait status " + std::to_string(status);
}

errs::Error StatusError(int status) { return errs::Error::Make<ExitStatusError>(status); }

}  // namespace orvane::proc
