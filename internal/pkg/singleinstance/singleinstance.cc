#include "internal/pkg/singleinstance/singleinstance.h"

#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "orvane-common/sys/sys.h"

namespace tarn::singleinstance {

using orvane::errs::Error;
using orvane::errs::Status;

namespace {

class enforcerLinux : public Enforcer {
 public:
  explicit enforcerLinux(std::string name) : name_(std::move(name)) {}

  Status Enforce() override {
    const std::string path = socketPath(name_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() > sizeof(addr.sun_path)) return orvane::errs::Fail("socket name too long: " + path);
    std::memcpy(addr.sun_path, path.data(), path.size());
    // The leading '@' becomes the zero byte of an abstract address, and the
    // length excludes any terminator: the name is exactly these bytes.
    addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

    // Close-on-exec, so replacing the process image gives the name up.
    orvane::sys::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return orvane::errs::FailErrno(errno, "socket");
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
      if (errno == EADDRINUSE) return orvane::errs::Fail(AlreadyRunningError());
      return orvane::errs::FailErrno(errno, "listen unix " + path + ": bind");
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
      return orvane::errs::FailErrno(errno, "listen unix " + path + ": listen");
    }
    listener_ = std::move(fd);
    return {};
  }

  Status Close() override {
    if (!listener_.valid()) return {};
    return listener_.Close();
  }

 private:
  orvane::sys::Fd listener_;
  std::string name_;
};

}  // namespace

const Error& AlreadyRunningError() {
  static const Error e = Error::New("already running");
  return e;
}

std::string socketPath(const std::string& name) { return "@/var/run/" + name + "-is-running.sock"; }

std::unique_ptr<Enforcer> NewEnforcer(std::string name) {
  return std::make_unique<enforcerLinux>(std::move(name));
}

orvane::errs::Result<bool> IsRunning(const std::string& name) {
  auto probe = NewEnforcer(name);
  if (auto r = probe->Enforce(); !r) {
    if (r.error().Is(AlreadyRunningError())) return true;
    return orvane::errs::Fail(r.error());
  }
  // Our own probe must not linger: the real holder may be starting right now.
  // Closing a socket we just made cannot fail in a way that changes the answer.
  (void)probe->Close();
  return false;
}

}  // namespace tarn::singleinstance
