/*
 * Implements the test certificate authority, the scripted HTTPS server and the silent listener
 * declared in the header. The server constructor loads the authority-signed certificate into a TLS
 * context, binds the listener, reads back the port and starts an acceptor thread. That thread
 * starts one Serve thread per connection. Each Serve thread runs the handshake, parses the request
 * line, records the request, asks a copy of the handler for a Response, then writes headers and a
 * body that may be paced, cut, or held at a stall point. All shared state (handler_, requests_,
 * open_fds_, threads_, stalled_, resumed_, stopping_) is guarded by mu_, and cv_ wakes the Wait*
 * methods and stalled responses.
 */
#include "internal/pkg/services/selfupdate/testing/https_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tarn::services::selfupdate::testing {

namespace {

// Size of each file read and each body write when the response is not trickled; the read buffer is
// only allocated for file bodies.
constexpr size_t kChunk = 256 * 1024;

// Takes the oldest queued OpenSSL error and clears the queue, so a later failure on this thread
// does not report a stale cause.
[[noreturn]] void Throw(const std::string& what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = what;
  if (code != 0) text += std::string(": ") + ERR_error_string(code, nullptr);
  throw std::runtime_error(text);
}

// Adapts an OpenSSL free function into a unique_ptr deleter, so keys, certificates and BIOs are
// released on every throw path.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// BIO_get_mem_data points into the BIO's own buffer, so the string copy must be made before `bio`
// is freed at scope end.
std::string ToPEM(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(bio.get(), cert) != 1) Throw("write certificate");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

std::string ToPEM(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  // Written unencrypted: no cipher and no passphrase.
  if (PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) Throw("write key");
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Issuer and subject go into the context because values such as "hash" and "keyid:always" are
// computed from them.
void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Throw("certificate extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Version 2 is X.509 v3 (the field is zero-based), which extensions require. Validity runs from
// one hour ago to seven days ahead. With a null issuer the issuer name is the certificate's own
// subject, making it self-issued. The certificate is left unsigned so that callers can add
// extensions before Sign.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) == 0) Throw("sign certificate");
}

bool IsIPAddress(const std::string& s) {
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// Only the phrase of the status line; unknown codes get the generic "Status".
const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// SSL_write takes an int length, so each call is capped at 1 GiB. Partial writes are looped, and
// any non-positive return ends with false.
bool WriteAllTLS(SSL* ssl, const char* data, size_t len) {
  while (len > 0) {
    int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(len, 1 << 30)));
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Waits `d` on behalf of a pacing server; false when the client left (its socket is
// readable: nothing more is expected from it) or the server stops first.
bool PaceWait(int fd, int stop_fd, std::chrono::milliseconds d) {
  // The deadline is absolute, so EINTR retries do not stretch the wait. ceil keeps a
  // sub-millisecond remainder from ending the wait early, e.g. 0.4 ms left polls for 1 ms. Returns
  // true only when the deadline passes with nothing readable.
  const auto until = std::chrono::steady_clock::now() + d;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    // Any readiness, from client data, hang-up or the stop eventfd, ends pacing.
    if (n > 0) return false;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// Generates two fresh P-256 keys per call. The authority is self-signed with serial 1, and the
// server certificate gets serial 2 and is signed by the authority key.
TestCA TestCA::New(const std::vector<std::string>& names) {
  PKey ca_key(EVP_EC_gen("P-256"));
  PKey server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) Throw("generate keys");

  Cert ca = MakeCert(ca_key.get(), "test authority", nullptr, 1);
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Sign(ca.get(), ca_key.get());

  // The server CN is the first name, or "server" when `names` is empty; in that case no
  // alternative-name extension is added.
  Cert server = MakeCert(server_key.get(), names.empty() ? "server" : names.front(), ca.get(), 2);
  std::string san;
  for (const std::string& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIPAddress(n) ? "IP:" : "DNS:") + n;
  }
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // Derived from the authority's subject key identifier, which is why the authority got its "hash"
  // extension before signing.
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!san.empty()) AddExtension(server.get(), ca.get(), NID_subject_alt_name, san);
  Sign(server.get(), ca_key.get());

  return TestCA{ToPEM(ca.get()), ToPEM(server.get()), ToPEM(server_key.get())};
}

void TestCA::WriteCAFile(const std::string& path) const {
  // The stream state is checked after the write, so both open and write failures throw.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << caPem;
  if (!out) throw std::runtime_error("write " + path);
}

Handler Routes(std::map<std::string, Response> routes) {
  // The map is shared, so copies of the handler (Serve copies it per request) share one map. Each
  // hit returns a Response by value.
  auto shared = std::make_shared<const std::map<std::string, Response>>(std::move(routes));
  return [shared](const Request& r) {
    auto it = shared->find(r.path);
    if (it == shared->end()) return Response{.status = 404, .body = "not found\n"};
    return it->second;
  };
}

struct HTTPSServer::Tls {
  std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>> ctx;
};

HTTPSServer::HTTPSServer(const TestCA& ca, Handler handler, const std::string& address, int port)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
  // The TLS context must be complete before the acceptor starts, because Serve threads read
  // tls_->ctx.
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  if (!tls_->ctx) Throw("SSL_CTX_new");
  Bio cert_bio(BIO_new_mem_buf(ca.certPem.data(), static_cast<int>(ca.certPem.size())));
  Bio key_bio(BIO_new_mem_buf(ca.keyPem.data(), static_cast<int>(ca.keyPem.size())));
  Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  PKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) != 1) {
    Throw("load server certificate");
  }

  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, address.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a4;
  } else if (inet_pton(AF_INET6, address.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a6;
  } else {
    throw std::runtime_error("bad listen address " + address);
  }
  listen_fd_ = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("listen on " + address + ": " + std::strerror(err));
  }
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? a4->sin_port : a6->sin6_port);
  // The eventfd is never read, so once Stop writes it, it stays readable for every later poll in
  // AcceptLoop, PaceWait and the stall hold.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Stops first so that no thread still polls the descriptors closed next.
HTTPSServer::~HTTPSServer() {
  Stop();
  ::close(listen_fd_);
  ::close(stop_fd_);
}

void HTTPSServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<Request> HTTPSServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HTTPSServer::CountRequests(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                           [&](const Request& r) { return r.path == path; }));
}

// stalled_ is never reset, so `n` counts every stall point reached since construction.
bool HTTPSServer::WaitStalled(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stalled_ >= n; });
}

bool HTTPSServer::WaitRequests(std::string_view path, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >= n;
  });
}

// resumed_ stays true, so resumable responses that stall later go on without waiting.
void HTTPSServer::Resume() {
  {
    std::lock_guard lock(mu_);
    resumed_ = true;
  }
  cv_.notify_all();
}

// Under the lock: marks stopping, wakes stalled responses, makes stop_fd_ readable for pollers,
// and shuts down open sockets so blocked TLS reads and writes return. A second call returns here.
// The joins happen outside the lock because Serve threads need mu_ in Forget.
void HTTPSServer::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    cv_.notify_all();
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  // No new threads start once stopping_ is set and the acceptor has ended.
  for (std::thread& t : threads_) t.join();
}

void HTTPSServer::AcceptLoop() {
  // Writes to a client that has gone must fail with EPIPE, not kill the test process;
  // connection threads inherit this mask.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    // Poll errors such as EINTR are retried, and stop is checked before accepting.
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    // Rechecked under the lock because Stop may begin between poll and here. Registering the fd
    // under the same lock guarantees Stop's shutdown sweep sees it.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HTTPSServer::Forget(int fd) {
  std::lock_guard lock(mu_);
  // Removed and closed under the lock, so Stop never shuts down a descriptor number that was
  // reused elsewhere.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

void HTTPSServer::Serve(int fd) {
  std::unique_ptr<SSL, Deleter<SSL, SSL_free>> ssl(SSL_new(tls_->ctx.get()));
  SSL_set_fd(ssl.get(), fd);
  // close_notify is sent only on a clean end. The SSL object is freed before its socket closes,
  // and the error queue is cleared because it is per thread.
  auto finish = [&](bool clean) {
    if (clean) SSL_shutdown(ssl.get());
    ssl.reset();
    ERR_clear_error();
    Forget(fd);
  };
  if (SSL_accept(ssl.get()) != 1) return finish(false);

  std::string head;
  char buf[4096];
  // Reads until the blank line or 64 KiB. Request bodies and any bytes past the head are ignored.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0) return finish(false);
    head.append(buf, static_cast<size_t>(n));
  }
  Request req;
  // E.g. "GET /tarn/linux/amd64/p?x=1 HTTP/1.1" gives method GET, target
  // "/tarn/linux/amd64/p?x=1", path "/tarn/linux/amd64/p" and query "x=1".
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return finish(false);
  req.method = head.substr(0, sp1);
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);

  // Copied under the lock so that SetHandler may replace it meanwhile; the handler itself runs
  // unlocked.
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    handler = handler_;
  }
  cv_.notify_all();
  Response resp = handler(req);

  // A file body's length comes from lseek. A file that cannot be opened announces Content-Length 0
  // with the handler's status.
  int file_fd = -1;
  size_t size = resp.body.size();
  if (!resp.file.empty()) {
    file_fd = ::open(resp.file.c_str(), O_RDONLY | O_CLOEXEC);
    off_t end = file_fd >= 0 ? ::lseek(file_fd, 0, SEEK_END) : 0;
    size = end > 0 ? static_cast<size_t>(end) : 0;
  }
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + Reason(resp.status) + "\r\n";
  out += "Content-Length: " + std::to_string(size) + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "\r\n";
  bool ok = WriteAllTLS(ssl.get(), out.data(), out.size());

  // E.g. size 1000, cutAfter 600, stallAfter 300: the first pass sends 300, and after Resume the
  // limit becomes 600.
  size_t limit = std::min({size, resp.cutAfter.value_or(size), resp.stallAfter.value_or(size)});
  std::vector<char> chunk(file_fd >= 0 ? kChunk : 0);
  size_t sent = 0;
  auto send = [&] {
    while (ok && sent < limit) {
      if (resp.trickle && !PaceWait(fd, stop_fd_, resp.trickle->every)) {
        ok = false;
        break;
      }
      // Trickled pieces are at least one byte even when `bytes` is 0.
      size_t n = std::min(resp.trickle ? std::max<size_t>(resp.trickle->bytes, 1) : kChunk, limit - sent);
      const char* data = resp.body.data() + sent;
      if (file_fd >= 0) {
        ssize_t r = ::pread(file_fd, chunk.data(), n, static_cast<off_t>(sent));
        if (r <= 0) break;
        n = static_cast<size_t>(r);
        data = chunk.data();
      }
      ok = WriteAllTLS(ssl.get(), data, n);
      sent += n;
    }
  };
  send();
  // Resumable stall: counted, then held until Resume or Stop, with ok cleared on Stop so nothing
  // more is sent.
  if (ok && resp.stallAfter && resp.resumable) {
    {
      std::unique_lock lock(mu_);
      ++stalled_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return resumed_ || stopping_; });
      ok = !stopping_;
    }
    if (ok) std::this_thread::sleep_for(resp.resumeDelay);
    limit = std::min(size, resp.cutAfter.value_or(size));
    send();
    // Cleared so that the hold-open below does not run again for a resumed response.
    resp.stallAfter.reset();
  }
  if (file_fd >= 0) ::close(file_fd);

  // A non-resumable stall counts itself, then keeps the socket open with no more data.
  if (ok && resp.stallAfter) {
    {
      std::lock_guard lock(mu_);
      ++stalled_;
    }
    cv_.notify_all();
    // Hold until the client hangs up (readable or closed) or the server stops.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
    }
    return finish(false);
  }
  // A cut response ends without close_notify, so the client sees a truncated body.
  finish(ok && !resp.cutAfter);
}

// IPv4 loopback only. Accepted sockets are kept open, never read or written, until destruction, so
// a client's handshake waits.
SilentServer::SilentServer(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error(std::string("silent server: ") + std::strerror(err));
  }
  port_ = ntohs(a.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  acceptor_ = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      {
        std::lock_guard lock(mu_);
        accepted_.push_back(fd);
      }
      cv_.notify_all();
    }
  });
}

// Wakes and joins the acceptor before closing the accepted sockets, so the vector is no longer
// changing.
SilentServer::~SilentServer() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_fd_, &one, sizeof one);
  acceptor_.join();
  for (int fd : accepted_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_fd_);
}

bool SilentServer::WaitAccepted(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return accepted_.size() >= n; });
}

}  // namespace tarn::services::selfupdate::testing
