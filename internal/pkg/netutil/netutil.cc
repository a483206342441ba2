#include "internal/pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "orvane-common/sys/sys.h"

namespace tarn::netutil {

namespace errs = orvane::errs;

namespace {

constexpr const char* kProbeHost = "8.8.8.8";
constexpr uint16_t kProbePort = 80;
constexpr const char* kDialOp = "dial udp 8.8.8.8:80";

errs::Error connectError(int err) {
  return errs::Error::Wrap(errs::Error::FromErrno(err, "connect"), kDialOp);
}

// Completes a non-blocking connect that is still in progress, or gives up when
// the context ends.
errs::Status awaitConnect(const orvane::ctx::Context& ctx, int fd) {
  pollfd p{fd, POLLOUT, 0};
  auto ready = orvane::ctx::Poll(ctx, {&p, 1});
  if (!ready) return errs::Fail(errs::Error::Wrap(ready.error(), kDialOp));
  int soErr = 0;
  socklen_t len = sizeof soErr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
  if (soErr != 0) return errs::Fail(connectError(soErr));
  return {};
}

errs::Status dial(const orvane::ctx::Context& ctx, int fd) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kProbePort);
  ::inet_pton(AF_INET, kProbeHost, &to.sin_addr);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return {};
  // A datagram connect only picks a route, so it normally completes at once; the
  // wait is there so a slow kernel path still answers to the context.
  if (errno == EINPROGRESS) return awaitConnect(ctx, fd);
  return errs::Fail(connectError(errno));
}

}  // namespace

errs::Result<std::string> GetOutboundIP(const orvane::ctx::Context& ctx) {
  if (errs::Error e = ctx.Err()) return errs::Fail(errs::Error::Wrap(e, kDialOp));
  orvane::sys::Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock.valid()) return errs::FailErrno(errno, "socket");
  if (auto s = dial(ctx, sock.get()); !s) return errs::Fail(s.error());

  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return errs::FailErrno(errno, "getsockname");
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
    return errs::FailErrno(errno, "inet_ntop");
  }
  return std::string(text);
}

}  // namespace tarn::netutil
