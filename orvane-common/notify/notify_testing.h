// For tests: a datagram socket standing for the service manager's, which
// receives what a Notifier sends.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"

namespace orvane::notify::testing {

class Receiver {
 public:
  // `value` is what NOTIFY_SOCKET would hold: "/path" or "@name". A path is
  // bound as `bindPath` when given (the same file seen from another mount namespace).
  explicit Receiver(std::string value, int type = SOCK_DGRAM, std::string bindPath = "")
      : value_(std::move(value)) {
    const std::string& name = bindPath.empty() ? value_ : bindPath;
    fd_ = sys::Fd(::socket(AF_UNIX, type | SOCK_CLOEXEC, 0));
    EXPECT_TRUE(fd_.valid()) << std::strerror(errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path needs room for its terminating NUL; an abstract name has none.
    const bool abstract = name[0] == '@';
    const size_t room = sizeof addr.sun_path - (abstract ? 0 : 1);
    EXPECT_LE(name.size(), room) << name;
    std::memcpy(addr.sun_path, name.data(), std::min(name.size(), room));
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::min(name.size(), room));
    if (abstract) {
      addr.sun_path[0] = '\0';
    } else {
      ++len;
    }
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0) << name << ": " << std::strerror(errno);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(::listen(fd_.get(), 1), 0);
    }
  }

  const std::string& value() const { return value_; }
  int fd() const { return fd_.get(); }

  // The next datagram, or none when none comes within the timeout.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
  // The datagrams queued now, in order.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (auto m = Next(std::chrono::milliseconds(0))) out.push_back(*m);
    return out;
  }
  // Queues datagrams of its own until no more fit, so that every later send
  // fails with EAGAIN; a Drain() then starts with them. True when it is full.
  bool Fill() {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return false;
    // A sender's own buffer may fill before the queue does: fresh senders
    // until one cannot send even once.
    for (int senders = 0; senders < 64; ++senders) {
      fillers_.emplace_back(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
      if (!fillers_.back().valid()) return false;
      int sent = 0;
      while (::sendto(fillers_.back().get(), "filler", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&addr), len) ==
             6) {
        ++sent;
      }
      if (errno != EAGAIN) return false;
      if (sent == 0) return true;
    }
    return false;
  }
  // Closes the socket; a path stays behind unless `unlink`.
  void Close(bool unlink) {
    fd_.Reset();
    if (unlink && value_[0] == '/') ::unlink(value_.c_str());
  }

 private:
  std::string value_;
  sys::Fd fd_;
  std::vector<sys::Fd> fillers_;
};

}  // namespace orvane::notify::testing
