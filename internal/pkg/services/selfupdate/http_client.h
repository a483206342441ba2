// A cancellable HTTPS client: every transfer waits on the network and on its
// context at once, so cancelling ends it immediately, also in the middle of a body.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::services::selfupdate {

namespace errs = orvane::errs;
namespace ctx = orvane::ctx;

// How long a transfer may wait for the network without making progress.
inline constexpr std::chrono::milliseconds kDefaultStallTimeout{60 * 1000};

struct HTTPClientOptions {
  // A PEM file of the authorities to trust instead of the system store; empty: the
  // system store. The launcher leaves it empty; a client talking to a server with a
  // private authority (a test server on loopback) names it here.
  std::string caFile;
  // "host:port:address" entries that pin names to addresses before any DNS lookup,
  // as a hosts file would; the launcher gives none.
  std::vector<std::string> resolve;
  // A transfer during which fewer than 1024 bytes arrive in this much waiting fails,
  // whether the network went silent or only trickles; zero or less means the default.
  // Time the reader spends away between reads does not count.
  std::chrono::milliseconds stallTimeout = kDefaultStallTimeout;
};

struct HTTPRequest {
  std::string method;
  std::string url;
};

// A response whose headers have arrived; reading takes the body from the network as
// it is asked for, so memory does not grow with the body. Not for concurrent use.
class HTTPResponse : public orvane::sys::Reader {
 public:
  struct Transfer;
  explicit HTTPResponse(std::unique_ptr<Transfer> t);
  ~HTTPResponse() override;

  int StatusCode() const;
  // The announced body length, -1 when none was announced.
  int64_t ContentLength() const;
  // The Content-Type header, empty when absent.
  std::string ContentType() const;

  // Body bytes; 0 at its end. Fails with the context's own error once it ends, or
  // with the transfer's error (connection lost, body shorter than announced, too
  // few bytes in the stall window).
  errs::Result<size_t> Read(char* buf, size_t len) override;
  // Drops the connection; later reads see the end of the body.
  void Close();

 private:
  std::unique_ptr<Transfer> t_;
};

class HTTPClient {
 public:
  explicit HTTPClient(HTTPClientOptions options = {});

  // A GET request for `url`; fails when the URL is not an absolute https URL.
  [[nodiscard]] errs::Result<HTTPRequest> NewRequest(const std::string& url) const;
  // Sends `req` and returns once the headers of the final response have arrived.
  // Redirects are followed to https URLs only; certificates are verified against the
  // system store; HTTPS_PROXY / https_proxy and NO_PROXY / no_proxy apply. There is
  // no overall time limit: `c` bounds the request and the reading of its body, and
  // the stall window ends a transfer that the network has stopped feeding or only
  // trickles.
  [[nodiscard]] errs::Result<std::unique_ptr<HTTPResponse>> Do(const ctx::Context& c,
                                                               const HTTPRequest& req) const;

 private:
  HTTPClientOptions options_;
  std::string proxy_;
  std::string noProxy_;
};

}  // namespace tarn::services::selfupdate
