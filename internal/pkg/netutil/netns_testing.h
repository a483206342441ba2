// Test support: runs a piece of a test inside a fresh network namespace, so
// outbound-address lookups see a routing table the test controls and no packet
// can reach the real network. Needs root (CAP_SYS_ADMIN); otherwise reports a skip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

namespace tarn::netutil::testing {

// The address the routed namespace uses as its outbound address.
inline constexpr const char* kRoutedAddress = "198.51.100.7";

struct NamespaceRun {
  bool skipped = false;
  // What the body returned (empty means it passed), or why the run failed.
  std::string failure;
};

namespace detail {

inline bool runIp(std::vector<std::string> args) {
  args.insert(args.begin(), "ip");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Loopback up and a default route through it: a datagram connect to any address
// then succeeds locally with kRoutedAddress as its source.
inline bool addDefaultRoute() {
  return runIp({"link", "set", "lo", "up"}) &&
         runIp({"addr", "add", std::string(kRoutedAddress) + "/32", "dev", "lo"}) &&
         runIp({"route", "add", "default", "dev", "lo", "src", kRoutedAddress});
}

inline void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

constexpr int kSkipExit = 77;

}  // namespace detail

// Forks; the child enters a new network namespace (with a default route when asked)
// and runs `body`, whose result text comes back in NamespaceRun::failure. The child
// is killed if it does not finish within `timeoutMs`.
inline NamespaceRun RunInNetNamespace(bool withDefaultRoute, const std::function<std::string()>& body,
                                      int timeoutMs = 10000) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe2 failed"};
  pid_t pid = ::fork();
  if (pid < 0) return {false, "fork failed"};
  if (pid == 0) {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(detail::kSkipExit);
    if (withDefaultRoute && !detail::addDefaultRoute()) {
      detail::writeAll(fds[1], "could not set up a default route with ip(8)");
      ::_exit(1);
    }
    detail::writeAll(fds[1], body());
    ::_exit(0);
  }
  ::close(fds[1]);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  std::string out;
  pollfd p{fds[0], POLLIN, 0};
  bool timedOut = false;
  for (;;) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      timedOut = true;
      break;
    }
    char buf[512];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  if (timedOut) {
    if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  }
  if (pidfd >= 0) ::close(pidfd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return {false, "namespace child timed out"};
  if (WIFEXITED(status) && WEXITSTATUS(status) == detail::kSkipExit) return {true, {}};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "namespace child failed: " + out};
  return {false, out};
}

}  // namespace tarn::netutil::testing
