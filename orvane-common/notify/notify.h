// The service manager's notification protocol: one datagram per message
// ("READY=1", "STATUS=...", "STOPPING=1") to the socket that NOTIFY_SOCKET names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace orvane::notify {

// The variable naming the service manager's socket.
inline constexpr std::string_view kSocketVariable = "NOTIFY_SOCKET";

// The longest status text sent; a longer one is cut at a character boundary.
inline constexpr size_t kMaxStatus = 1024;

// Sends notifications to the service manager. A send never blocks and never
// raises SIGPIPE; its error is returned for the caller to drop, because a
// notification that is lost must never change the run. Safe for concurrent use.
class Notifier {
 public:
  // A notifier that sends nothing.
  Notifier() = default;

  // A notifier for the value of NOTIFY_SOCKET: an absolute path or an "@"
  // abstract name. Unset (none) gives one that sends nothing, without error.
  // A value of any other form or too long for a socket address, or a socket
  // that cannot be made, is an error; the caller then goes on without one.
  [[nodiscard]] static errs::Result<Notifier> Open(std::optional<std::string_view> notifySocket);

  // False for a notifier that sends nothing.
  bool Enabled() const { return fd_.valid(); }

  // Sends `message` as it stands, as one datagram.
  errs::Status Send(std::string_view message) const;
  // Start-up is complete.
  errs::Status Ready() const { return Send("READY=1"); }
  // "STATUS=<text>", with control characters (a line feed would begin another
  // assignment) made spaces and the text cut to kMaxStatus bytes.
  errs::Status Status(std::string_view text) const;
  // A stop has begun.
  errs::Status Stopping() const { return Send("STOPPING=1"); }

 private:
  Notifier(sys::Fd fd, std::string address) : fd_(std::move(fd)), address_(std::move(address)) {}

  sys::Fd fd_;
  std::string address_;  // the bytes of the socket address, sun_family first
};

}  // namespace orvane::notify
