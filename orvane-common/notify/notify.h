// The service manager's notification protocol: one datagram per message
// ("READY=1", "STATUS=...", "STOPPING=1") to the socket that NOTIFY_SOCKET names.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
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

// How long READY=1 and STOPPING=1 wait for a full socket queue to take them. A
// manager that is busy (at boot above all) drains its queue late; without READY=1
// it times the start out, without STOPPING=1 it shows a stop as a crash.
inline constexpr std::chrono::seconds kDeliveryWait{5};

// Sends notifications to the service manager, without ever raising SIGPIPE;
// errors are returned for the caller to report or drop, because a notification
// that is lost must never change the run. Once a stop has been told nothing else
// is sent: a later status would overwrite "stopping" for the whole stop, and a
// later READY=1 would announce a start that is not coming. Safe for concurrent use.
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

  // Sends `message` as it stands, as one datagram, without waiting.
  errs::Status Send(std::string_view message) const;
  // Start-up is complete; waits up to kDeliveryWait for a full queue.
  errs::Status Ready() const;
  // "STATUS=<text>", with control characters (a line feed would begin another
  // assignment) made spaces and the text cut to kMaxStatus bytes. Never waits.
  errs::Status Status(std::string_view text) const;
  // A stop has begun: "STATUS=<status>" when `status` is not empty, then
  // "STOPPING=1", with "EXTEND_TIMEOUT_USEC" when `mayTake` is positive so that
  // the manager's stop timeout does not cut a longer stop short. Waits up to
  // kDeliveryWait for a full queue; everything sent later is dropped.
  errs::Status Stopping(std::string_view status = {}, std::chrono::microseconds mayTake = {}) const;

 private:
  // Serialises the sends with the moment a stop is told.
  struct Gate {
    std::mutex mu;
    bool stopping = false;
  };

  Notifier(sys::Fd fd, std::string address)
      : fd_(std::move(fd)), address_(std::move(address)), gate_(std::make_unique<Gate>()) {}

  errs::Status sendNow(std::string_view message) const;
  errs::Status sendWaiting(std::string_view message) const;

  sys::Fd fd_;
  std::string address_;  // the bytes of the socket address, sun_family first
  std::unique_ptr<Gate> gate_;
};

}  // namespace orvane::notify
