#include "orvane-common/notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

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

errs::Status Notifier::Status(std::string_view text) const {
  if (!Enabled()) return {};
  std::string message = "STATUS=";
  for (char c : cutAtCharacter(text, kMaxStatus)) {
    const auto b = static_cast<unsigned char>(c);
    message += (b < 0x20 || b == 0x7f) ? ' ' : c;
  }
  return Send(message);
}

}  // namespace orvane::notify
