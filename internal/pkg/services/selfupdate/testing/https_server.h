// A real HTTPS server for tests: its own certificate authority, a listener on a
// loopback port chosen by the kernel, and scripted responses that can be cut off or
// held open mid-body.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarn::services::selfupdate::testing {

// A throw-away certificate authority and one server certificate it signed.
struct TestCA {
  // `names` become the certificate's subject alternative names; entries that parse
  // as IP addresses become IP names, the others DNS names.
  static TestCA New(const std::vector<std::string>& names = {"download.test", "dev.download.test",
                                                            "experimental.download.test",
                                                            "localhost", "127.0.0.1"});
  // Writes the authority's certificate as PEM to `path`.
  void WriteCAFile(const std::string& path) const;

  std::string caPem;
  std::string certPem;
  std::string keyPem;
};

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::string query;
};

// A body sent `bytes` at a time, one piece every `every`: a slow or hostile network.
struct Trickle {
  size_t bytes = 1;
  std::chrono::milliseconds every{0};
};

struct Response {
  int status = 200;
  std::string body;
  std::string file;  // when set, the body is streamed from this file instead
  std::vector<std::pair<std::string, std::string>> headers;
  // Sends this many body bytes, then drops the connection although more were announced.
  std::optional<size_t> cutAfter;
  // Sends this many body bytes, then holds the connection until the client leaves
  // or the server stops.
  std::optional<size_t> stallAfter;
  // With stallAfter: holds only until Resume(), then sends the rest `resumeDelay`
  // later, as a network that picks up again.
  bool resumable = false;
  std::chrono::milliseconds resumeDelay{0};
  // Paces the body after the headers; the server gives up once the client leaves.
  std::optional<Trickle> trickle;
};

using Handler = std::function<Response(const Request&)>;

// Serves fixed responses by path; every other path gets 404.
Handler Routes(std::map<std::string, Response> routes);

class HTTPSServer {
 public:
  // Listens on `address`:`port` (0: any free port) and serves on background threads.
  // Throws std::runtime_error when it cannot listen.
  HTTPSServer(const TestCA& ca, Handler handler, const std::string& address = "127.0.0.1", int port = 0);
  ~HTTPSServer();
  HTTPSServer(const HTTPSServer&) = delete;
  HTTPSServer& operator=(const HTTPSServer&) = delete;

  int port() const { return port_; }
  // Replaces the handler for later requests.
  void SetHandler(Handler handler);
  // Every request received so far, in order.
  std::vector<Request> requests() const;
  size_t CountRequests(std::string_view path) const;
  // Waits until `n` responses have reached their stall point.
  bool WaitStalled(size_t n, std::chrono::milliseconds timeout);
  // Lets resumable responses that reached their stall point go on.
  void Resume();
  // Waits until `n` requests for `path` were received.
  bool WaitRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout);
  // Ends every connection and joins every thread; idempotent.
  void Stop();

 private:
  struct Tls;
  void AcceptLoop();
  void Serve(int fd);
  void Forget(int fd);

  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once Stop began
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  size_t stalled_ = 0;
  bool resumed_ = false;
  bool stopping_ = false;
  std::thread acceptor_;
};

// A loopback listener that accepts connections and never sends a byte on them, not
// even the TLS handshake: a download host whose network has stalled.
class SilentServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port). Throws std::runtime_error when
  // it cannot listen.
  explicit SilentServer(int port = 0);
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  // Waits until `n` connections were accepted.
  bool WaitAccepted(size_t n, std::chrono::milliseconds timeout);

 private:
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> accepted_;
  std::thread acceptor_;
};

}  // namespace tarn::services::selfupdate::testing
