#include "orvane-common/notify/notify.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

namespace orvane::notify {

namespace {

constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
constexpr size_t kPathRoom = sizeof(sockaddr_un::sun_path);

errs::Error badValue(std::string_view value, std::string_view why) {
  return errs::Error::New(std::string(kSocketVariable) + " \"" + std::string(value) + "\": " +
                          std::string(why));
}

// The socket address for a path or an "@" abstract name, as bytes.
errs::Result<std::string> addressOf(std::string_view value) {
  if (value.find('\0') != std::string_view::npos) return errs::Fail(badValue(value, "holds a NUL byte"));
  const bool path = value.starts_with('/');
  const bool abstract = value.starts_with('@') && value.size() > 1;
  if (!path && !abstract) {
    return errs::Fail(badValue(value, "neither an absolute path nor an abstract name"));
  }
  // A path needs room for its terminating NUL; an abstract name has none, its
  // leading NUL taking the place of the '@'.
  if (value.size() + (path ? 1 : 0) > kPathRoom) {
    return errs::Fail(badValue(value, "too long for a socket address"));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, value.data(), value.size());
  if (abstract) addr.sun_path[0] = '\0';
  const size_t len = kPathOffset + value.size() + (path ? 1 : 0);
  return std::string(reinterpret_cast<const char*>(&addr), len);
}

// The UTF-8 text cut to at most `max` bytes without splitting a character.
std::string_view cutAtCharacter(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

// "STATUS=<text>" made safe to send (see Notifier::Status).
std::string statusMessage(std::string_view text) {
  std::string message = "STATUS=";
  for (char c : cutAtCharacter(text, kMaxStatus)) {
    const auto b = static_cast<unsigned char>(c);
    message += (b < 0x20 || b == 0x7f) ? ' ' : c;
  }
  return message;
}

}  // namespace

errs::Result<Notifier> Notifier::Open(std::optional<std::string_view> notifySocket) {
  if (!notifySocket) return Notifier();
  auto address = addressOf(*notifySocket);
  if (!address) return errs::Fail(address.error());
  // One socket for the life of the process, addressed on every send rather than
  // connected: a manager that re-executes itself binds its socket anew.
  sys::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errs::FailErrno(errno, "notification socket");
  return Notifier(std::move(fd), std::move(*address));
}

errs::Status Notifier::Send(std::string_view message) const {
  if (!Enabled()) return {};
  std::lock_guard lock(gate_->mu);
  if (gate_->stopping) return {};
  return sendNow(message);
}

errs::Status Notifier::Ready() const {
  if (!Enabled()) return {};
  std::lock_guard lock(gate_->mu);
  if (gate_->stopping) return {};
  return sendWaiting("READY=1");
}

errs::Status Notifier::Stopping(std::string_view status, std::chrono::microseconds mayTake) const {
  if (!Enabled()) return {};
  std::lock_guard lock(gate_->mu);
  if (gate_->stopping) return {};
  gate_->stopping = true;
  // The text is a courtesy: lost to a full queue, it must not hold up the stop.
  if (!status.empty()) (void)sendNow(statusMessage(status));
  std::string message = "STOPPING=1";
  if (mayTake.count() > 0) message += "\nEXTEND_TIMEOUT_USEC=" + std::to_string(mayTake.count());
  return sendWaiting(message);
}

errs::Status Notifier::sendNow(std::string_view message) const {
  sockaddr_un addr{};
  std::memcpy(&addr, address_.data(), address_.size());
  ssize_t n;
  do {
    n = ::sendto(fd_.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&addr), static_cast<socklen_t>(address_.size()));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errs::FailErrno(errno, "send notification");
  return {};
}

// On a socket of its own, connected for this one message: only a connected
// datagram socket learns through poll that the receiver's full queue has room
// again. Connecting the long-lived socket instead would tie it to a receiver
// that a re-executing manager replaces.
errs::Status Notifier::sendWaiting(std::string_view message) const {
  sys::Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errs::FailErrno(errno, "notification socket");
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(address_.data()),
                  static_cast<socklen_t>(address_.size()));
  } while (r != 0 && errno == EINTR);
  if (r != 0) return errs::FailErrno(errno, "send notification");
  const auto deadline = std::chrono::steady_clock::now() + kDeliveryWait;
  for (;;) {
    if (::send(fd.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return errs::FailErrno(errno, "send notification");
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return errs::FailErrno(EAGAIN, "send notification: queue still full after " +
                                         std::to_string(kDeliveryWait.count()) + "s");
    }
    pollfd p{fd.get(), POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return errs::FailErrno(errno, "wait to send notification");
    }
  }
}

errs::Status Notifier::Status(std::string_view text) const {
  if (!Enabled()) return {};
  return Send(statusMessage(text));
}

}  // namespace orvane::notify
