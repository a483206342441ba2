/*
 * Builds a throwaway system for tests out of private namespaces. A forked holder process creates
 * mount and network namespaces and mounts writable overlays on a hidden tmpfs over the machine's
 * main top-level directories, with whiteouts hiding runtarn's own directories; it then idles until
 * the test closes its control pipe. Programs are forked from the test, join those namespaces
 * through descriptors opened from the holder's /proc entry, and have their stdout and stderr
 * gathered by a per-process reader thread that also enforces a hard deadline. Files inside are
 * reached from the test through the holder's root with openat2 confined to it. Destroying the
 * Sandbox kills every process left in its network namespace, closes the control pipe so the holder
 * exits, and reaps the holder.
 */
#include "tests/sandbox/sandbox.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "internal/pkg/env/ambrel/ambrel.h"
#include "internal/pkg/env/dravo/dravo.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/env/kelmo/kelmo.h"
#include "internal/pkg/env/nerida/nerida.h"
#include "internal/pkg/env/nerion/nerion.h"
#include "internal/pkg/env/pindo/pindo.h"
#include "internal/pkg/env/quenta/quenta.h"
#include "internal/pkg/env/solvat/solvat.h"

#ifndef CLONE_NEWTIME
// Defined only when the system headers lack the time-namespace clone flag, so the unshare call in
// RunChildMain still compiles.
#define CLONE_NEWTIME 0x00000080
#endif

namespace tarn::testing {
namespace {

using orvane::sys::Fd;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Top-level directories that get a writable in-memory layer. Others (/proc,
// /dev, /sys, /work, /mnt) stay as they are.
constexpr const char* kOverlaidDirs[] = {"/etc", "/usr", "/var", "/opt", "/home", "/root", "/srv", "/run", "/mnt", "/media"};

// Turns an errno value into its text for failure messages; callers pass errno right after the
// failing call.
std::string ErrnoText(int err) { return std::strerror(err); }

// Calls pidfd_open directly with no flags; it returns -1 and sets errno on failure, which callers
// test through Fd::valid().
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
// Signals through a pidfd rather than a pid number, so a process that has already been reaped
// cannot have its number reused and hit; a null info argument sends the signal as kill would.
int PidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Waits until `fd` is readable or `timeout` passes; true when readable.
bool WaitReadable(int fd, Duration timeout) {
  // The deadline is fixed once, so retries after EINTR do not extend the total wait.
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounding up keeps, say, 0.4 ms left from becoming a zero timeout that would return false
    // before the deadline; a negative remainder is clamped to 0 for one last non-blocking check.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::max<long>(left, 0)));
    // Hang-up also makes poll report the descriptor, so a pipe whose writers all closed, or a
    // pidfd whose process exited, counts as readable.
    if (n > 0) return true;
    if (n == 0) return false;
    // Any error other than an interrupted call is treated as not readable.
    if (errno != EINTR) return false;
  }
}

// Keeps at most the last `max` characters, marked with a leading "..."; a 5000-character text
// becomes "..." plus its final 4000.
std::string Tail(const std::string& text, size_t max = 4000) {
  return text.size() <= max ? text : "..." + text.substr(text.size() - max);
}

// A directory of the upper layer made to look like the machine's below it, as
// overlayfs would copy it up.
struct UpperDir {
  std::string path;
  // Permission bits only: HiddenBeneath masks the machine's st_mode with 07777.
  mode_t mode;
  uid_t uid;
  gid_t gid;
};

// A whiteout in an upper layer, which hides the machine's entry of that name,
// and the directories that lead to it.
struct WhiteoutPlan {
  // Ordered from the outermost directory inward, the order MakeWhiteout creates them in.
  std::vector<UpperDir> parents;
  std::string path;
};

// Where runtarn keeps its own files in any platform's layout: its logs, state,
// secrets, override and daemon. A machine where runtarn ran holds them, and a
// test must not see them: its log would hold the machine's records, its state
// the machine's counter and identity.
std::vector<std::string> OwnDirectories() {
  namespace env = tarn::env;
  // The generic layout is listed with the platform layouts, so its paths are hidden as well.
  const env::DefaultEnvironment generic;
  const env::Environment* layouts[] = {&generic,
                                       &env::dravo::Instance(),
                                       &env::kelmo::Instance(),
                                       &env::pindo::Instance(),
                                       &env::nerida::Instance(),
                                       &env::nerion::Instance(),
                                       &env::solvat::Instance(),
                                       &env::quenta::Instance(),
                                       &env::ambrel::Instance()};
  const env::Path keys[] = {env::kLogDir,        env::kVarStateDir,     env::kVarRunDir, env::kShareDir,
                            env::kInternalBinDir, env::kReadOnlyDataDir, env::kTempDir};
  std::vector<std::string> dirs;
  for (const env::Environment* e : layouts) {
    for (env::Path key : keys) dirs.push_back(e->Path(key));
  }
  // Sorting puts every path before any path it is a prefix of, which HiddenBeneath needs so a
  // parent is recorded as hidden before its children are checked; unique then drops paths several
  // layouts share.
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

// The whiteouts that hide, in the upper layer `upper` over the overlaid `dir`,
// every one of runtarn's own directories the machine holds beneath it. One
// inside another hidden one needs none. The directories leading to each keep
// the machine's mode and owner, as a copy-up would.
std::vector<WhiteoutPlan> HiddenBeneath(const std::string& dir, const std::string& upper) {
  std::vector<WhiteoutPlan> out;
  std::vector<std::string> hidden;
  for (const std::string& own : OwnDirectories()) {
    // Matching against dir plus a slash keeps, for dir "/etc", a path like "/etcx/y" out and
    // requires the directory to lie strictly beneath.
    if (!own.starts_with(dir + "/")) continue;
    const bool inside = std::any_of(hidden.begin(), hidden.end(),
                                    [&](const std::string& h) { return own.starts_with(h + "/"); });
    struct stat st{};
    // lstat makes a symlink count as present in its own right; paths the machine does not have
    // need no whiteout and are skipped.
    if (inside || ::lstat(own.c_str(), &st) != 0) continue;
    hidden.push_back(own);
    WhiteoutPlan w;
    // Visits each slash after the one that ends `dir`. For dir "/var" and own
    // "/var/lib/runtarn/state" it yields "/var/lib" and "/var/lib/runtarn", mapped to
    // "/tmp/upper/var/lib" and "/tmp/upper/var/lib/runtarn" when upper is "/tmp/upper/var".
    for (size_t slash = own.find('/', dir.size() + 1); slash != std::string::npos; slash = own.find('/', slash + 1)) {
      const std::string machine = own.substr(0, slash);
      struct stat parent{};
      // Collection of parents stops at the first one the machine no longer has.
      if (::lstat(machine.c_str(), &parent) != 0) break;
      w.parents.push_back({upper + machine.substr(dir.size()), static_cast<mode_t>(parent.st_mode & 07777),
                           parent.st_uid, parent.st_gid});
    }
    // The whiteout itself takes the own directory's place in the upper layer, e.g.
    // "/tmp/upper/var/lib/runtarn/state".
    w.path = upper + own.substr(dir.size());
    out.push_back(std::move(w));
  }
  return out;
}

// --- Code that runs between fork and exec (or _exit). -------------------------
// The test process may have threads, so the forked child must not allocate or
// take locks: it uses system calls and memory prepared before the fork only.

struct ChildFailure {
  // Fixed size so one write and one read carry the whole record through a pipe; err 0 means the
  // holder is ready, any other value is a failure.
  int err;
  // Zero-initialised and filled at most to one byte short, so it always ends in a NUL.
  char what[120];
};

[[noreturn]] void ChildDie(int reportFd, const char* what) {
  ChildFailure f{};
  // Falls back to EIO when errno is 0, so a failure is never read as the ready record.
  f.err = errno != 0 ? errno : EIO;
  // Copies without library calls, truncating to 119 characters.
  for (size_t i = 0; what[i] != '\0' && i + 1 < sizeof f.what; ++i) f.what[i] = what[i];
  ssize_t ignored = ::write(reportFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Closes every descriptor from 3 up except `keep` (an inherited descriptor of
// another test thread, say a server's socket, must not live on in here).
void CloseAllExcept(int keepA, int keepB) {
  // Closes three ranges around the two kept descriptors: for keeps 5 and 9 it closes 3–4, 6–8 and
  // 10 upward. With both keeps equal, as at exec time, the middle range is empty and skipped.
  int lo = std::min(keepA, keepB), hi = std::max(keepA, keepB);
  // Skipped when the lower keep is 3, since there is nothing below it from 3 up.
  if (lo > 3) ::close_range(3, lo - 1, 0);
  if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
  ::close_range(hi + 1, ~0U, 0);
}

void ResetSignals() {
  // An empty mask is installed because the blocked mask survives exec and the program under test
  // would otherwise inherit the test thread's blocked signals.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Ignored dispositions also survive exec, so every signal goes back to its default; calls the
  // kernel refuses, such as for SIGKILL and SIGSTOP, fail harmlessly and are not checked.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
}

struct OverlayPlan {
  // All four strings, including the mount options, are built before the fork so the holder only
  // reads them.
  std::string target, upper, work, options;
  std::vector<WhiteoutPlan> whiteouts;
};

struct HolderPlan {
  std::vector<OverlayPlan> overlays;
  // Copied from SandboxOptions::defaultRoute by the Sandbox constructor.
  bool defaultRoute = true;
};

bool MakeWhiteout(const WhiteoutPlan& w) {
  for (const UpperDir& d : w.parents) {
    // EEXIST is accepted because whiteouts under the same overlaid directory can share parent
    // directories.
    if (::mkdir(d.path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    // chmod comes after chown because changing the owner can clear set-user-ID and set-group-ID
    // bits the machine's directory carries.
    if (::chown(d.path.c_str(), d.uid, d.gid) != 0 || ::chmod(d.path.c_str(), d.mode) != 0) return false;
  }
  // A character device numbered 0,0 is the form overlayfs uses as a whiteout for the lower entry
  // of the same name.
  return ::mknod(w.path.c_str(), S_IFCHR | 0000, ::makedev(0, 0)) == 0;
}

bool SetLoopbackUp(int sock) {
  // A new network namespace starts with its loopback down; the flags are read first so only the up
  // and running bits are added.
  ifreq ifr{};
  // Three bytes copy "lo" with its terminating NUL.
  std::memcpy(ifr.ifr_name, "lo", 3);
  if (::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  return ::ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

sockaddr_in Inet4(uint32_t hostOrder) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Converts to network byte order: 0x7f000001 becomes 127.0.0.1.
  a.sin_addr.s_addr = htonl(hostOrder);
  return a;
}

// 198.51.100.7/32 on the loopback and a default route through it: outbound
// address lookups succeed, and whatever is sent stays on the loopback.
bool AddDefaultRoute(int sock) {
  ifreq ifr{};
  // The address goes on the alias "lo:1" (five bytes with NUL) so the loopback keeps its own
  // addresses.
  std::memcpy(ifr.ifr_name, "lo:1", 5);
  sockaddr_in addr = Inet4((198u << 24) | (51u << 16) | (100u << 8) | 7u);
  std::memcpy(&ifr.ifr_addr, &addr, sizeof addr);
  if (::ioctl(sock, SIOCSIFADDR, &ifr) != 0) return false;
  // An all-ones mask makes the address a /32.
  sockaddr_in mask = Inet4(0xffffffffu);
  std::memcpy(&ifr.ifr_netmask, &mask, sizeof mask);
  if (::ioctl(sock, SIOCSIFNETMASK, &ifr) != 0) return false;
  rtentry rt{};
  // A zero destination with a zero mask matches every address, which makes this the default route.
  sockaddr_in any = Inet4(0);
  std::memcpy(&rt.rt_dst, &any, sizeof any);
  std::memcpy(&rt.rt_genmask, &any, sizeof any);
  rt.rt_flags = RTF_UP;
  // rt_dev takes a non-const pointer, hence the local writable copy of the name.
  char dev[] = "lo";
  rt.rt_dev = dev;
  return ::ioctl(sock, SIOCADDRT, &rt) == 0;
}

// The holder: makes the namespaces, reports readiness, then lives until the
// test closes the control pipe (or dies).
[[noreturn]] void HolderMain(const HolderPlan& plan, int reportFd, int controlFd) {
  // Only the report and control pipes survive into the holder.
  CloseAllExcept(reportFd, controlFd);
  // The holder moves itself into the new namespaces, so they live exactly as long as it does and
  // others can join them through its /proc entry.
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ChildDie(reportFd, "unshare mount and network namespaces");
  // Private propagation keeps every mount made below from appearing in the machine's mount
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ChildDie(reportFd, "make / private");
  // The writable layers live on a tmpfs that a second, empty tmpfs on /tmp
  // then hides from the programs under test.
  if (::mount("sandbox", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0)
    ChildDie(reportFd, "mount scratch tmpfs on /tmp");
  // Upper and work directories of each overlay must share one file system, here the scratch tmpfs.
  if (::mkdir("/tmp/upper", 0755) != 0 || ::mkdir("/tmp/work", 0755) != 0)
    ChildDie(reportFd, "make overlay directories");
  for (const OverlayPlan& o : plan.overlays) {
    // The directory name or path is passed as the failure text, so the report names which overlay
    // failed.
    if (::mkdir(o.upper.c_str(), 0755) != 0 || ::mkdir(o.work.c_str(), 0755) != 0)
      ChildDie(reportFd, o.upper.c_str());
    // Whiteouts are placed in the upper layer before the overlay is mounted over it.
    for (const WhiteoutPlan& w : o.whiteouts) {
      if (!MakeWhiteout(w)) ChildDie(reportFd, w.path.c_str());
    }
    if (::mount("overlay", o.target.c_str(), "overlay", 0, o.options.c_str()) != 0)
      ChildDie(reportFd, o.target.c_str());
  }
  // The overlays keep using their upper directories even after this second tmpfs hides the first;
  // 1777 gives the usual sticky, world-writable /tmp.
  if (::mount("tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
    ChildDie(reportFd, "mount fresh tmpfs on /tmp");
  // Any inet socket serves as the handle for the interface and route ioctls.
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || !SetLoopbackUp(sock)) ChildDie(reportFd, "bring the loopback up");
  if (plan.defaultRoute && !AddDefaultRoute(sock)) ChildDie(reportFd, "add the default route");
  ::close(sock);
  ChildFailure ready{};  // err 0: ready
  // If the ready record cannot be written, the parent sees end of file and reports that the holder
  // ended during set-up.
  if (::write(reportFd, &ready, sizeof ready) != sizeof ready) ::_exit(1);
  char buf[16];
  // Returns only at end of file, when every write end of the control pipe has closed; an
  // interrupted read is retried.
  while (::read(controlFd, buf, sizeof buf) != 0) {
    if (errno != EINTR) break;
  }
  ::_exit(0);
}

struct RunPlan {
  // Executed directly by execve, so it must be a path, not a name to search for.
  std::string path;
  std::vector<std::string> argvStore, envStore;
  // Point into argvStore and envStore, which must not change once these are filled; each ends in a
  // null pointer.
  std::vector<char*> argv, envp;
  // Borrowed descriptors owned by the Sandbox and by Spawn; the child only duplicates them.
  int netFd = -1, mntFd = -1;
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  std::optional<Credentials> user;
  // Formatted in the parent so the child only writes it.
  std::string timeOffsets;  // "boottime <s> 0\n", or empty
};

[[noreturn]] void RunChildMain(const RunPlan& p, int reportFd) {
  ::setsid();
  // A run must not outlive a test process that crashed.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Network first, then mount: joining the mount namespace also switches this process's root and
  // working directory to that namespace's.
  if (::setns(p.netFd, CLONE_NEWNET) != 0) ChildDie(reportFd, "enter the network namespace");
  if (::setns(p.mntFd, CLONE_NEWNS) != 0) ChildDie(reportFd, "enter the mount namespace");
  // Makes the sandbox's root the program's working directory.
  if (::chdir("/") != 0) ChildDie(reportFd, "chdir /");
  if (!p.timeOffsets.empty()) {
    // unshare of a time namespace leaves the caller where it is and affects only its later
    // children; the offsets file can be written only while no process is inside yet.
    if (::unshare(CLONE_NEWTIME) != 0) ChildDie(reportFd, "unshare the time namespace");
    int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (fd < 0) ChildDie(reportFd, "open timens_offsets");
    auto n = static_cast<ssize_t>(p.timeOffsets.size());
    if (::write(fd, p.timeOffsets.data(), p.timeOffsets.size()) != n) ChildDie(reportFd, "write timens_offsets");
    ::close(fd);
    // Entering the new namespace through time_for_children moves this process itself in before
    // exec, so the program starts with the shifted boot clock.
    int ns = ::open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWTIME) != 0) ChildDie(reportFd, "enter the time namespace");
    ::close(ns);
  }
  // Standard streams are set before CloseAllExcept, which starts at descriptor 3 and so leaves 0–2
  // in place.
  if (::dup2(p.stdinFd, 0) < 0 || ::dup2(p.stdoutFd, 1) < 0 || ::dup2(p.stderrFd, 2) < 0)
    ChildDie(reportFd, "set up standard streams");
  if (p.user) {
    // Supplementary groups and group IDs are dropped before the user ID, since once the user ID
    // changes there is no privilege left to change them.
    if (::setgroups(0, nullptr) != 0) ChildDie(reportFd, "setgroups");
    if (::setresgid(p.user->gid, p.user->gid, p.user->gid) != 0) ChildDie(reportFd, "setresgid");
    if (::setresuid(p.user->uid, p.user->uid, p.user->uid) != 0) ChildDie(reportFd, "setresuid");
  }
  // Only the report pipe survives; the namespace and stream descriptors inherited from the parent
  // are closed.
  CloseAllExcept(reportFd, reportFd);
  ResetSignals();
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  // Reached only when execve failed; its errno goes into the report.
  ChildDie(reportFd, "execve");
}

// --- Files inside the sandbox, reached through the holder's root. -------------

class Root {
 public:
  // Holds the holder's /proc root directory, opened O_PATH, which every lookup starts from.
  explicit Root(Fd dir) : dir_(std::move(dir)) {}

  // Opens a sandbox path; absolute links resolve inside the sandbox.
  int Open(std::string_view path, uint64_t flags, mode_t mode = 0) const {
    // Lookups are relative to dir_, which stands in as "/".
    std::string rel = Relative(path);
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    // openat2 rejects a nonzero mode unless the file may be created.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      int fd = static_cast<int>(::syscall(SYS_openat2, dir_.get(), rel.c_str(), &how, sizeof how));
      // Returns -1 with errno set on any failure other than an interrupted call.
      if (fd >= 0 || errno != EINTR) return fd;
    }
  }
  // The parent directory of `path` (opened O_PATH) and the last component.
  std::pair<Fd, std::string> OpenParent(std::string_view path) const {
    // For "/etc/a/b" this returns a descriptor for "/etc/a" and the name "b"; the descriptor may
    // be invalid, so callers check it before use.
    std::string clean = orvane::sys::CleanPath(path);
    return {Fd(Open(orvane::sys::DirName(clean), O_PATH | O_DIRECTORY)), orvane::sys::BaseName(clean)};
  }
  bool MakeDirs(std::string_view path, mode_t mode, std::string* err) const {
    std::string clean = orvane::sys::CleanPath(path);
    // The root always exists and ends the recursion.
    if (clean == "/") return true;
    // An existing directory is accepted as it is; its mode is not changed.
    Fd existing(Open(clean, O_PATH | O_DIRECTORY));
    if (existing.valid()) return true;
    // A path that exists but is no directory fails here with ENOTDIR.
    if (errno != ENOENT) return Failed(err, "open", clean);
    // Missing ancestors are made first, always with mode 0755, whatever `mode` is.
    if (!MakeDirs(orvane::sys::DirName(clean), 0755, err)) return false;
    auto [parent, name] = OpenParent(clean);
    if (!parent.valid()) return Failed(err, "open parent of", clean);
    // EEXIST is accepted in case the directory appeared in the meantime.
    if (::mkdirat(parent.get(), name.c_str(), mode) != 0 && errno != EEXIST) return Failed(err, "mkdir", clean);
    // Sets the exact mode, which mkdirat reduced by the umask.
    if (::fchmodat(parent.get(), name.c_str(), mode, 0) != 0) return Failed(err, "chmod", clean);
    return true;
  }
  static bool Failed(std::string* err, std::string_view op, std::string_view path) {
    *err = fmt::format("{} {}: {}", op, path, ErrnoText(errno));
    return false;
  }

 private:
  static std::string Relative(std::string_view path) {
    // Leading slashes are stripped: "/etc/x" becomes "etc/x", and "/" becomes ".".
    std::string clean = orvane::sys::CleanPath(path);
    size_t start = clean.find_first_not_of('/');
    return start == std::string::npos ? "." : clean.substr(start);
  }
  Fd dir_;
};

// Reads until end of file; a read error discards what was read and returns nullopt.
std::optional<std::string> ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> ReadFromRoot(const Root& root, std::string_view path) {
  // A missing or unopenable file gives nullopt without a failure being recorded.
  Fd fd(root.Open(path, O_RDONLY));
  if (!fd.valid()) return std::nullopt;
  return ReadAll(fd.get());
}

// Runs once: can this process make the namespaces and overlays a sandbox needs?
std::string ProbeSandbox() {
  // Tries in a child exactly the steps HolderMain needs, so the first failure shows up here once
  // instead of as a set-up failure in every test.
  if (::geteuid() != 0)
    return "sandbox tests need root: they run programs in private mount and network namespaces";
  // Opening a pidfd for this process shows whether pidfd_open exists before any test relies on it.
  Fd pidfd(PidfdOpen(::getpid()));
  if (!pidfd.valid()) return "sandbox tests need pidfd_open (Linux 5.3 or later): " + ErrnoText(errno);
  pid_t pid = ::fork();
  if (pid < 0) return "fork: " + ErrnoText(errno);
  if (pid == 0) {
    // Each exit code names the step that failed; 12 covers both the tmpfs and its directories.
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(10);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(11);
    if (::mount("probe", "/tmp", "tmpfs", 0, "mode=0700") != 0) ::_exit(12);
    if (::mkdir("/tmp/u", 0755) != 0 || ::mkdir("/tmp/w", 0755) != 0) ::_exit(12);
    if (::mount("overlay", "/etc", "overlay", 0, "lowerdir=/etc,upperdir=/tmp/u,workdir=/tmp/w") != 0) ::_exit(13);
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT;
    if (::syscall(SYS_openat2, AT_FDCWD, "/", &how, sizeof how) < 0) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  // Retried on interruption so the child is always reaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal maps to -1 and so to the general message.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  switch (code) {
    case 0: return "";
    case 10: return "sandbox tests need mount and network namespaces (unshare failed)";
    case 13: return "sandbox tests need the overlay file system";
    case 14: return "sandbox tests need openat2 (Linux 5.6 or later)";
    default: return fmt::format("sandbox tests cannot set up private mounts here (probe step {})", code);
  }
}

}  // namespace

const std::string& SandboxUnavailableReason() {
  // A function-local static makes the probe run once per test process, even with several threads
  // asking.
  static const std::string reason = ProbeSandbox();
  return reason;
}

std::string RuntarnBinary() {
  // The environment variable takes precedence over the build-time path; with neither, the result
  // is empty and InstallRuntarn reports it.
  if (const char* env = std::getenv("RUNTARN_BINARY"); env != nullptr && *env != '\0') return env;
#ifdef TARN_RUNTARN_BINARY
  return TARN_RUNTARN_BINARY;
#else
  return "";
#endif
}

void SandboxTest::SetUp() {
  // Skips rather than fails on machines that cannot host a sandbox, with the probe's reason.
  if (!SandboxUnavailableReason().empty()) GTEST_SKIP() << SandboxUnavailableReason();
}

Credentials Nobody() {
  // 65534 is kept for any name the machine's databases do not have.
  Credentials c{65534, 65534};
  if (const passwd* pw = ::getpwnam("nobody")) c = {pw->pw_uid, pw->pw_gid};
  // A "nogroup" group, where present, replaces the primary group of "nobody".
  if (const group* gr = ::getgrnam("nogroup")) c.gid = gr->gr_gid;
  return c;
}

// Presence of the time-namespace link shows the kernel supports time namespaces.
bool HaveTimeNamespaces() { return ::access("/proc/self/ns/time", F_OK) == 0; }

// --- Process ------------------------------------------------------------------

struct Process::State {
  // -1 until a start succeeded, and reset to -1 when the start failed.
  pid_t pid = -1;
  // Used for signalling and, by becoming readable, to see the end without reaping.
  Fd pidfd;
  // Shared with the Sandbox so file waits can read inside through the same root.
  std::shared_ptr<Root> root;
  std::string what;  // for failure messages

  // Filled by the reader thread.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  bool streamsClosed = false;
  // Set by the reader when the hard deadline passed and it sent SIGKILL.
  std::atomic<bool> hardKilled{false};
  // Non-blocking, so WaitUntil can drain it without ever blocking.
  Fd changed;  // eventfd: the program wrote something
  Fd stop;     // eventfd: the reader thread must end
  std::thread reader;

  bool reaped = false;
  RunResult result;

  void ReadStreams(Fd outFd, Fd errFd, Clock::time_point hardDeadline);
  // Writing to `stop` wakes the reader's poll, which then exits; doing nothing when not joinable
  // makes repeated calls harmless.
  void StopReader() {
    if (!reader.joinable()) return;
    uint64_t one = 1;
    ssize_t ignored = ::write(stop.get(), &one, sizeof one);
    (void)ignored;
    reader.join();
  }
  void Reap(bool killFirst) {
    // Reaping happens once; later calls keep the stored result.
    if (reaped) return;
    // Killing first lets a still-running program be reaped without an unbounded wait.
    if (killFirst) PidfdSignal(pidfd.get(), SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    result.waitStatus = status;
    // exitCode is -1 for a killed program and termSignal is 0 for one that exited.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  ~State() {
    // The program is killed before the reader is stopped, so its streams close and the reader can
    // finish.
    if (pid > 0) Reap(true);
    StopReader();
  }
};

void Process::State::ReadStreams(Fd outFd, Fd errFd, Clock::time_point hardDeadline) {
  // Slot 0 is stdout and slot 1 stderr, matching the first two pollfd entries.
  Fd* fds[2] = {&outFd, &errFd};
  std::string* sinks[2] = {&out, &err};
  // Runs until both streams reach end of file or `stop` fires.
  while (outFd.valid() || errFd.valid()) {
    pollfd p[3] = {{outFd.get(), POLLIN, 0}, {errFd.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int timeout = -1;
    // Before the hard kill, poll waits no longer than the hard deadline; afterwards it waits
    // without limit for the streams to close.
    if (!hardKilled) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(hardDeadline - Clock::now()).count();
      timeout = static_cast<int>(std::max<long>(left, 0));
    }
    int n = ::poll(p, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    // A poll timeout means the hard deadline passed: the program is killed once and reading goes
    // on until its streams close.
    if (n == 0) {
      hardKilled = true;
      PidfdSignal(pidfd.get(), SIGKILL);
      continue;
    }
    // A stop request ends reading at once, without draining what is still buffered.
    if (p[2].revents != 0) break;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      char buf[16384];
      ssize_t got = ::read(fds[i]->get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file or a read error closes that stream for good.
      if (got <= 0) {
        fds[i]->Reset();
        continue;
      }
      std::lock_guard lock(mu);
      sinks[i]->append(buf, static_cast<size_t>(got));
    }
    uint64_t one = 1;
    // Counts a round so WaitUntil wakes and looks again.
    ssize_t ignored = ::write(changed.get(), &one, sizeof one);
    (void)ignored;
  }
  std::lock_guard lock(mu);
  // Set on either exit path, so Wait's wait for it can end early.
  streamsClosed = true;
  cv.notify_all();
}

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

bool Process::Started() const { return s_ != nullptr; }
pid_t Process::Pid() const { return s_ ? s_->pid : -1; }

bool Process::Signal(int sig) {
  // After reaping, the pidfd no longer refers to a live process, so no signal is sent.
  if (!s_ || s_->reaped) return false;
  return PidfdSignal(s_->pidfd.get(), sig) == 0;
}

bool Process::Ended() const {
  if (!s_) return true;
  if (s_->reaped) return true;
  pollfd p{s_->pidfd.get(), POLLIN, 0};
  // A pidfd is readable once its process has exited; a zero timeout makes this a check, not a
  // wait.
  return ::poll(&p, 1, 0) > 0;
}

std::string Process::StdoutSoFar() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  // Returns a copy taken under the lock, so the reader may keep appending.
  return s_->out;
}

std::string Process::StderrSoFar() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  return s_->err;
}

bool Process::WaitUntil(const std::function<bool()>& done, Duration timeout) {
  if (!s_) return false;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The condition is checked before anything else, so one already true returns at once even
    // after the program ended.
    if (done()) return true;
    // After the program ends nothing more will arrive, so one last check decides.
    if (Ended()) return done();
    auto left = deadline - Clock::now();
    if (left <= Duration::zero()) return false;
    // Files written by the program give no wake-up of their own: look again
    // at a short interval, bounded by the deadline.
    auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<Duration>(left, 25ms)).count();
    pollfd p[2] = {{s_->changed.get(), POLLIN, 0}, {s_->pidfd.get(), POLLIN, 0}};
    if (::poll(p, 2, static_cast<int>(slice)) > 0 && p[0].revents != 0) {
      uint64_t count;
      // Reading the eventfd resets its counter, so the next poll blocks again until new output.
      ssize_t ignored = ::read(s_->changed.get(), &count, sizeof count);
      (void)ignored;
    }
  }
}

namespace {

// Writers append whole lines, but a reader can catch one half written: the
// text counts once the line holding it is complete, so whatever a test reads
// next from that line is there too.
bool InACompleteLine(std::string_view written, std::string_view text) {
  // Only the first occurrence is judged; any later one would lie in a line that is not complete
  // either.
  const size_t at = written.find(text);
  if (at == std::string_view::npos) return false;
  // Example: in "a: ready\nb" the text "ready" is followed by a newline and counts; in "a: rea" it
  // is absent, and in "a: ready" it is not yet followed by one.
  return text.ends_with('\n') || written.find('\n', at + text.size()) != std::string_view::npos;
}

}  // namespace

bool Process::WaitForFileText(std::string_view path, std::string_view text, Duration timeout) {
  if (!s_) {
    ADD_FAILURE() << "waiting for " << path << " of a process that did not start";
    return false;
  }
  std::string last;
  bool found = WaitUntil(
      [&] {
        // The file is read again on every round; while it is missing it counts as empty.
        last = ReadFromRoot(*s_->root, path).value_or("");
        return InACompleteLine(last, text);
      },
      timeout);
  if (!found) {
    // The failure names whether the program ended or time ran out and shows the tails of the file
    // and of stderr.
    ADD_FAILURE() << "\"" << text << "\" did not appear in " << path << " of " << s_->what
                  << (Ended() ? " (the program ended)" : " (timed out)") << "\n--- " << path << ":\n"
                  << Tail(last) << "\n--- stderr:\n"
                  << Tail(StderrSoFar());
  }
  return found;
}

bool Process::WaitForLog(std::string_view text, Duration timeout) {
  // Reads runtarn's log file inside the sandbox.
  return WaitForFileText(kLogFile, text, timeout);
}

bool Process::WaitForStderr(std::string_view text, Duration timeout) {
  // Stderr is judged by complete lines like files are, since the reader can deliver half a line.
  bool found = WaitUntil([&] { return InACompleteLine(StderrSoFar(), text); }, timeout);
  if (!found) {
    ADD_FAILURE() << "\"" << text << "\" did not appear on standard error of "
                  << (s_ ? s_->what : "a process that did not start") << "\n--- stderr:\n"
                  << Tail(StderrSoFar());
  }
  return found;
}

RunResult Process::Wait(Duration timeout) {
  if (!s_) {
    RunResult r;
    // A process that never started yields a default result without recording a failure.
    r.timedOut = false;
    return r;
  }
  if (!s_->reaped) {
    // The pidfd turns readable when the program exits, so this waits without reaping.
    bool ended = WaitReadable(s_->pidfd.get(), timeout);
    if (!ended) {
      s_->result.timedOut = true;
      ADD_FAILURE() << s_->what << " did not end within "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()
                    << " ms; killed\n--- stderr:\n"
                    << Tail(StderrSoFar());
    }
    // Kills first only when the timeout passed; either way the result is filled here.
    s_->Reap(!ended);
    // A hard kill by the reader also counts as a timeout, though the program ended within
    // `timeout`.
    if (s_->hardKilled) {
      s_->result.timedOut = true;
      ADD_FAILURE() << s_->what << " ran past its hard timeout and was killed";
    }
    // The streams close when the program ends, unless something it started
    // still holds them: give that a moment, then take what has arrived.
    std::unique_lock lock(s_->mu);
    // Waits at most 2 s for both streams to close, then takes whatever arrived.
    s_->cv.wait_for(lock, 2s, [&] { return s_->streamsClosed; });
    lock.unlock();
    s_->StopReader();
    s_->result.stdoutText = s_->out;
    s_->result.stderrText = s_->err;
  }
  // Later calls return this stored result, including output collected the first time.
  return s_->result;
}

// --- Sandbox ------------------------------------------------------------------

struct Sandbox::State {
  // Copied in by the constructor; defaultRoute and installRuntarn shape set-up.
  SandboxOptions options;
  pid_t holder = -1;
  Fd holderPidfd;
  Fd control;  // closing it ends the holder
  // Opened from the holder's /proc entry; programs join through these, and the network one also
  // identifies processes to kill.
  Fd netNs, mntNs;
  std::shared_ptr<Root> root;
  // Base environment for every program; a map, so envp is sorted by name.
  std::map<std::string, std::string> env;
  // True only after the namespaces and root are open and, when asked for, runtarn was installed.
  bool ok = false;

  void KillEverythingInside();
};

namespace {

bool SameNamespace(pid_t pid, const struct stat& ns) {
  struct stat st{};
  std::string link = fmt::format("/proc/{}/ns/net", pid);
  // A namespace is identified by the device and inode of its link; processes that exited or whose
  // link cannot be read do not match.
  return ::stat(link.c_str(), &st) == 0 && st.st_ino == ns.st_ino && st.st_dev == ns.st_dev;
}

// Processes (other than `except`) whose network namespace is `ns`.
std::vector<pid_t> ProcessesIn(const struct stat& ns, pid_t except) {
  std::vector<pid_t> pids;
  // Reads every entry of /proc and keeps the numeric ones.
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    // Rejects names that are not wholly a number, such as "self".
    if (end == e->d_name || *end != '\0' || pid == except) continue;
    if (SameNamespace(static_cast<pid_t>(pid), ns)) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return pids;
}

}  // namespace

// Whatever the tests left running in here (daemons started by runtarn, their
// children) ends with the sandbox.
void Sandbox::State::KillEverythingInside() {
  struct stat ns{};
  // Without the namespace descriptor there is nothing to compare against, and nothing is killed.
  if (!netNs.valid() || ::fstat(netNs.get(), &ns) != 0) return;
  // At most 20 rounds: each kills every process found, waits up to 5 s for each to exit, and looks
  // again; it stops early once none is found.
  for (int round = 0; round < 20; ++round) {
    // The holder is spared here; it is ended through its control pipe afterward.
    std::vector<pid_t> pids = ProcessesIn(ns, holder);
    if (pids.empty()) return;
    std::vector<Fd> killed;
    for (pid_t pid : pids) {
      Fd fd(PidfdOpen(pid));
      // Checked again through the pidfd: the number may have been reused.
      if (fd.valid() && SameNamespace(pid, ns) && PidfdSignal(fd.get(), SIGKILL) == 0) killed.push_back(std::move(fd));
    }
    // Another look afterwards catches what they started meanwhile.
    for (Fd& fd : killed) WaitReadable(fd.get(), 5s);
  }
}

Sandbox::Sandbox(SandboxOptions options) : s_(std::make_unique<State>()) {
  s_->options = options;
  // Programs get a fixed PATH instead of the test's.
  s_->env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Sanitizer settings pass through so sanitized builds of runtarn keep them.
  for (const char* key : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(key)) s_->env[key] = v;
  }
  // A failed probe records a failure and leaves the sandbox not ok, with no holder forked.
  if (const std::string& reason = SandboxUnavailableReason(); !reason.empty()) {
    ADD_FAILURE() << "no sandbox: " << reason;
    return;
  }

  HolderPlan plan;
  plan.defaultRoute = options.defaultRoute;
  for (const char* dir : kOverlaidDirs) {
    struct stat st{};
    // lstat leaves out symlinks and anything that is not a real directory on this machine.
    if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // Drops the leading slash: "/etc" gives the name "etc" and the upper directory
    // "/tmp/upper/etc".
    std::string name = dir + 1;
    plan.overlays.push_back({dir, "/tmp/upper/" + name, "/tmp/work/" + name,
                             fmt::format("lowerdir={},upperdir=/tmp/upper/{},workdir=/tmp/work/{}", dir, name, name),
                             HiddenBeneath(dir, "/tmp/upper/" + name)});
  }
  auto report = orvane::sys::MakePipe();
  auto control = orvane::sys::MakePipe();
  if (!report || !control) {
    ADD_FAILURE() << "pipe: " << ErrnoText(errno);
    return;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << ErrnoText(errno);
    return;
  }
  // HolderMain never returns.
  if (pid == 0) HolderMain(plan, report->write.get(), control->read.get());
  s_->holder = pid;
  s_->holderPidfd = Fd(PidfdOpen(pid));
  // Only the parent's write end of the control pipe is kept; closing it later ends the holder.
  s_->control = std::move(control->write);
  // With the parent's write end closed, the report pipe reaches end of file if the holder dies.
  report->write.Reset();
  // The holder's read then sees end of file as soon as the parent's write end closes.
  control->read.Reset();

  ChildFailure failure{};
  // Kept if nothing arrives within 30 s; the copy of 20 bytes includes the text's NUL.
  failure.err = ETIMEDOUT;
  std::memcpy(failure.what, "wait for the holder", 20);
  if (WaitReadable(report->read.get(), 30s) &&
      ::read(report->read.get(), &failure, sizeof failure) != static_cast<ssize_t>(sizeof failure)) {
    failure = ChildFailure{EIO, "the holder ended during set-up"};
  }
  if (failure.err != 0) {
    ADD_FAILURE() << "sandbox set-up failed: " << failure.what << ": " << ErrnoText(failure.err);
    return;
  }
  // Taken from the holder's /proc entry while it idles in its namespaces.
  std::string ns = fmt::format("/proc/{}/ns/", pid);
  s_->netNs = Fd(::open((ns + "net").c_str(), O_RDONLY | O_CLOEXEC));
  s_->mntNs = Fd(::open((ns + "mnt").c_str(), O_RDONLY | O_CLOEXEC));
  // The holder's root seen through its mount namespace: the base of every file operation.
  Fd rootDir(::open(fmt::format("/proc/{}/root", pid).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!s_->netNs.valid() || !s_->mntNs.valid() || !rootDir.valid()) {
    ADD_FAILURE() << "open the sandbox's namespaces: " << ErrnoText(errno);
    return;
  }
  s_->root = std::make_shared<Root>(std::move(rootDir));
  s_->ok = true;
  // Copies the runtarn binary in; failing to do so leaves the sandbox not ok.
  if (options.installRuntarn && !InstallRuntarn()) s_->ok = false;
}

Sandbox::~Sandbox() {
  // Nothing was forked, so there is nothing to end.
  if (s_->holder <= 0) return;
  // Runs before closing the control pipe, while the namespace descriptor still identifies the
  // processes inside.
  s_->KillEverythingInside();
  s_->control.Reset();
  // The holder gets 10 s to exit after seeing end of file, then is killed.
  if (!WaitReadable(s_->holderPidfd.get(), 10s)) PidfdSignal(s_->holderPidfd.get(), SIGKILL);
  int status = 0;
  while (::waitpid(s_->holder, &status, 0) < 0 && errno == EINTR) {
  }
}

bool Sandbox::Ok() const { return s_->ok; }
pid_t Sandbox::HolderPid() const { return s_->holder; }
// -1 when set-up did not get as far as opening the namespace.
int Sandbox::NetworkNamespaceFd() const { return s_->netNs.valid() ? s_->netNs.get() : -1; }

std::string Sandbox::HostPath(std::string_view path) const {
  // Example: holder 1234 and "/etc/x" give "/proc/1234/root/etc/x", a path outside the sandbox
  // that reaches the same file.
  return fmt::format("/proc/{}/root{}", s_->holder, orvane::sys::CleanPath(path));
}

bool Sandbox::InstallRuntarn() {
  std::string binary = RuntarnBinary();
  // Opened on the machine, outside the sandbox.
  Fd in(::open(binary.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (binary.empty() || !in.valid() || ::fstat(in.get(), &st) != 0) {
    ADD_FAILURE() << "no runtarn binary at '" << binary << "' (build the runtarn target or set RUNTARN_BINARY)";
    return false;
  }
  std::string err;
  if (!s_->root->MakeDirs(orvane::sys::DirName(kRuntarnPath), 0755, &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  // Created through the sandbox root; O_TRUNC replaces any earlier copy.
  Fd out(s_->root->Open(kRuntarnPath, O_WRONLY | O_CREAT | O_TRUNC, 0755));
  if (!out.valid()) {
    ADD_FAILURE() << "create " << kRuntarnPath << ": " << ErrnoText(errno);
    return false;
  }
  off_t offset = 0;
  while (offset < st.st_size) {
    // sendfile advances `offset` itself; the loop runs until the whole size is copied.
    ssize_t n = ::sendfile(out.get(), in.get(), &offset, static_cast<size_t>(st.st_size - offset));
    // Zero bytes before the end, or an error other than interruption, aborts the copy.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      ADD_FAILURE() << "copy runtarn into the sandbox: " << ErrnoText(errno);
      return false;
    }
  }
  // Sets the exact mode, since the create mode is cut by the umask and ignored for a file that
  // already existed.
  return ::fchmod(out.get(), 0755) == 0;
}

bool Sandbox::WriteFile(std::string_view path, std::string_view content, mode_t mode) {
  if (!s_->ok) return false;
  std::string err;
  // Missing parent directories are created with mode 0755.
  if (!s_->root->MakeDirs(orvane::sys::DirName(orvane::sys::CleanPath(path)), 0755, &err)) {
    ADD_FAILURE() << "write " << path << ": " << err;
    return false;
  }
  Fd fd(s_->root->Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode));
  if (!fd.valid()) {
    ADD_FAILURE() << "create " << path << " in the sandbox: " << ErrnoText(errno);
    return false;
  }
  if (auto st = orvane::sys::WriteAll(fd.get(), content); !st) {
    ADD_FAILURE() << "write " << path << ": " << st.error().Text();
    return false;
  }
  // The exact mode is set even when the file already existed or the umask cut the create mode.
  if (::fchmod(fd.get(), mode) != 0) {
    ADD_FAILURE() << "chmod " << path << ": " << ErrnoText(errno);
    return false;
  }
  return true;
}

bool Sandbox::MakeDir(std::string_view path, mode_t mode) {
  if (!s_->ok) return false;
  std::string err;
  // An existing directory counts as success and keeps its mode.
  if (!s_->root->MakeDirs(path, mode, &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  return true;
}

bool Sandbox::Symlink(std::string_view target, std::string_view path) {
  if (!s_->ok) return false;
  std::string err;
  if (!s_->root->MakeDirs(orvane::sys::DirName(orvane::sys::CleanPath(path)), 0755, &err)) {
    ADD_FAILURE() << err;
    return false;
  }
  auto [parent, name] = s_->root->OpenParent(path);
  // The target is stored as given; absolute targets later resolve inside the sandbox through
  // Root::Open. An existing entry at `path` makes this fail.
  if (!parent.valid() || ::symlinkat(std::string(target).c_str(), parent.get(), name.c_str()) != 0) {
    ADD_FAILURE() << "symlink " << path << " -> " << target << ": " << ErrnoText(errno);
    return false;
  }
  return true;
}

bool Sandbox::Chown(std::string_view path, uid_t uid, gid_t gid) {
  if (!s_->ok) return false;
  auto [parent, name] = s_->root->OpenParent(path);
  // AT_SYMLINK_NOFOLLOW changes a symlink itself rather than its target.
  if (!parent.valid() || ::fchownat(parent.get(), name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "chown " << path << ": " << ErrnoText(errno);
    return false;
  }
  return true;
}

bool Sandbox::Remove(std::string_view path) {
  if (!s_->ok) return false;
  auto [parent, name] = s_->root->OpenParent(path);
  // A missing parent means the path is already absent, which counts as success.
  if (!parent.valid()) return errno == ENOENT;
  // A missing entry counts as removed too.
  if (::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT) return true;
  // unlinkat refuses directories with EISDIR; only an empty directory is then removed.
  if (errno == EISDIR && ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0) return true;
  ADD_FAILURE() << "remove " << path << ": " << ErrnoText(errno);
  return false;
}

bool Sandbox::Exists(std::string_view path) {
  if (!s_->ok) return false;
  // An O_PATH open follows a final symlink, so a dangling link reports false.
  Fd fd(s_->root->Open(path, O_PATH));
  return fd.valid();
}

std::optional<struct stat> Sandbox::Lstat(std::string_view path) {
  if (!s_->ok) return std::nullopt;
  auto [parent, name] = s_->root->OpenParent(path);
  struct stat st{};
  // The last component is not followed, so a symlink reports itself.
  if (!parent.valid() || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

std::optional<std::string> Sandbox::TryReadFile(std::string_view path) {
  if (!s_->ok) return std::nullopt;
  return ReadFromRoot(*s_->root, path);
}

std::string Sandbox::ReadFile(std::string_view path) {
  // A missing file records a failure and returns an empty string; TryReadFile checks without
  // failing.
  auto content = TryReadFile(path);
  if (!content) {
    ADD_FAILURE() << "read " << path << " in the sandbox: " << ErrnoText(errno);
    return "";
  }
  return *content;
}

// Applies to programs started afterward; each start copies the environment.
void Sandbox::SetEnv(std::string_view key, std::string_view value) { s_->env[std::string(key)] = value; }
void Sandbox::UnsetEnv(std::string_view key) { s_->env.erase(std::string(key)); }

Process Sandbox::Start(std::vector<std::string> args, StartOptions options) {
  // The runtarn binary installed in the sandbox becomes argv[0].
  args.insert(args.begin(), std::string(kRuntarnPath));
  return Spawn(std::move(args), std::move(options));
}

RunResult Sandbox::Run(std::vector<std::string> args, Duration timeout, StartOptions options) {
  // Waits for the program's end within `timeout`; the hard timeout in `options` still applies.
  return Start(std::move(args), std::move(options)).Wait(timeout);
}

Process Sandbox::Spawn(std::vector<std::string> argv, StartOptions options) {
  Process proc;
  if (!s_->ok || argv.empty()) {
    ADD_FAILURE() << "cannot start a program: " << (argv.empty() ? "no argv" : "no sandbox");
    // A returned Process that never started reports Started() false.
    return proc;
  }
  RunPlan plan;
  plan.path = argv[0];
  plan.argvStore = std::move(argv);
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto outPipe = orvane::sys::MakePipe();
  auto errPipe = orvane::sys::MakePipe();
  auto report = orvane::sys::MakePipe();
  if (!devNull.valid() || !outPipe || !errPipe || !report) {
    ADD_FAILURE() << "prepare standard streams: " << ErrnoText(errno);
    return proc;
  }
  std::map<std::string, std::string> env = s_->env;
  // Per-start variables override the sandbox's.
  for (auto& [k, v] : options.env) env[k] = v;
  if (options.journalStderr) {
    struct stat st{};
    if (::fstat(errPipe->write.get(), &st) != 0) {
      ADD_FAILURE() << "fstat standard error: " << ErrnoText(errno);
      return proc;
    }
    // Gives the device and inode of the stderr pipe, so a program comparing them with fstat of its
    // stderr finds it is that stream.
    env["JOURNAL_STREAM"] = fmt::format("{}:{}", st.st_dev, st.st_ino);
  }
  for (auto& [k, v] : env) plan.envStore.push_back(k + "=" + v);
  // Pointers are taken only after both stores are final, so they stay valid through the fork.
  for (auto& a : plan.argvStore) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (auto& e : plan.envStore) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  plan.netFd = s_->netNs.get();
  plan.mntFd = s_->mntNs.get();
  plan.user = options.user;
  if (options.uptime) {
    if (!HaveTimeNamespaces()) {
      ADD_FAILURE() << "this kernel has no time namespaces; check HaveTimeNamespaces() first";
      return proc;
    }
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // Shifts the boot clock so the program sees the requested uptime: with 5000 s elapsed and 100
    // s wanted the offset is -4900, written as "boottime -4900 0". Nanoseconds are left alone.
    long long offset = static_cast<long long>(options.uptime->count()) - now.tv_sec;
    plan.timeOffsets = fmt::format("boottime {} 0\n", offset);
  }

  // Still owned by this function's Fd objects; the child duplicates them onto 0–2.
  plan.stdinFd = devNull.get();
  plan.stdoutFd = outPipe->write.get();
  plan.stderrFd = errPipe->write.get();

  auto st = std::make_unique<Process::State>();
  st->what = plan.argvStore[0];
  st->root = s_->root;
  // Created before the fork, so an early return destroys them with the unstarted state.
  st->changed = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  st->stop = Fd(::eventfd(0, EFD_CLOEXEC));

  pid_t pid = ::fork();
  if (pid < 0) {
    // The state is discarded with pid -1, so its destructor neither reaps nor joins.
    ADD_FAILURE() << "fork: " << ErrnoText(errno);
    return proc;
  }
  if (pid == 0) RunChildMain(plan, report->write.get());
  st->pid = pid;
  st->pidfd = Fd(PidfdOpen(pid));
  // The parent's write ends are closed so each pipe's end of file depends only on the child and
  // its descendants.
  report->write.Reset();
  outPipe->write.Reset();
  errPipe->write.Reset();

  ChildFailure failure{};
  ssize_t got;
  do {
    // Blocks until the child writes a failure record or the report pipe closes when execve
    // succeeds.
    got = ::read(report->read.get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  // Any bytes mean the start failed; the child has exited, so it is reaped without a kill and the
  // pid cleared.
  if (got > 0) {
    st->Reap(false);
    st->pid = -1;
    ADD_FAILURE() << "start " << st->what << " in the sandbox: " << failure.what << ": " << ErrnoText(failure.err);
    return proc;
  }
  // The hard deadline counts from the successful start.
  auto hardDeadline = Clock::now() + options.hardTimeout;
  // The reader uses a raw pointer: the State stays on the heap while a Process is moved, and its
  // destructor joins the thread before the State goes.
  Process::State* raw = st.get();
  st->reader = std::thread([raw, out = std::move(outPipe->read), err = std::move(errPipe->read),
                            hardDeadline]() mutable { raw->ReadStreams(std::move(out), std::move(err), hardDeadline); });
  proc.s_ = std::move(st);
  return proc;
}

bool Sandbox::EnterNetwork(const std::function<void()>& fn) {
  if (!s_->ok) {
    ADD_FAILURE() << "no sandbox network to enter";
    return false;
  }
  int err = 0;
  // setns changes only the calling thread, so a short-lived thread enters the namespace and the
  // test's thread stays where it is.
  std::thread t([&] {
    if (::setns(s_->netNs.get(), CLONE_NEWNET) != 0) {
      err = errno;
      // fn is not called when entering failed.
      return;
    }
    fn();
  });
  // Waits for fn to finish, so captured references stay valid.
  t.join();
  if (err != 0) ADD_FAILURE() << "enter the sandbox's network: " << ErrnoText(err);
  return err == 0;
}

Fd Sandbox::ListenTcp(uint16_t port) {
  return RunInNetwork([port]() -> Fd {
    // A socket keeps the network namespace it was created in, so it stays on the sandbox's
    // loopback after the creating thread has ended.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    sockaddr_in addr = Inet4(0x7f000001u);
    addr.sin_port = htons(port);
    // SO_REUSEADDR lets a test bind a port still in TIME_WAIT from an earlier connection; the
    // listen backlog is 64.
    if (!fd.valid() || ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd.get(), 64) != 0) {
      ADD_FAILURE() << "listen on 127.0.0.1:" << port << " in the sandbox: " << ErrnoText(errno);
      // An invalid Fd is returned, with the failure already recorded.
      return Fd();
    }
    return fd;
  });
}

}  // namespace tarn::testing
