#include "internal/pkg/services/selfupdate/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "orvane-common/slog/slog.h"

namespace tarn::services::selfupdate {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Large receive chunks keep the per-callback cost low on fast links; memory stays
// bounded because a full reader pauses the transfer instead of buffering more.
constexpr long kReceiveBuffer = 256 * 1024;
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kMaxRedirects = 10;
// curl_multi_poll needs a finite wait; curl's own timers and the context's
// descriptor and deadline end it sooner whenever something is due.
constexpr int kIdlePollMs = 60 * 1000;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The first non-empty variable of the two: the upper-case name wins, as is common
// for HTTPS_PROXY and NO_PROXY.
std::string FirstEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

// Fewer bytes than this in a whole stall window is no progress: a server that sends
// a byte now and then must not hold an installation open for ever.
constexpr size_t kMinBytesPerWindow = 1024;

// The low-speed rule of the stall window. Bytes are counted, not arrivals, so a
// trickle stalls like silence. The clock runs only while a caller waits for the
// transfer: time the reader spends elsewhere between reads is its own, and curl,
// paused meanwhile, could not have received anything. curl's own low-speed options
// do not fit: they take whole seconds and a rate per second, and fail with curl's
// text instead of the stall error that the log records carry.
class StallWindow {
 public:
  explicit StallWindow(std::chrono::milliseconds length) : length_(length) {}

  // Runs the clock for the life of one wait (a Do, a Read).
  class Running {
   public:
    explicit Running(StallWindow& w) : w_(w) { w_.since_ = SteadyClock::now(); }
    ~Running() { w_.waited_ += SteadyClock::now() - w_.since_; }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

   private:
    StallWindow& w_;
  };

  // Enough bytes close the window; the next one starts empty.
  void Count(size_t n) {
    bytes_ += n;
    if (bytes_ < kMinBytesPerWindow) return;
    bytes_ = 0;
    waited_ = {};
    since_ = SteadyClock::now();
  }
  // Waiting time left before the window ends short of bytes; zero or less: stalled.
  SteadyClock::duration Left() const { return length_ - waited_ - (SteadyClock::now() - since_); }
  std::chrono::milliseconds length() const { return length_; }

 private:
  const std::chrono::milliseconds length_;
  SteadyClock::duration waited_{};  // in this window, by the waits that have ended
  SteadyClock::time_point since_;   // the start of the current wait, or of this window
  size_t bytes_ = 0;                // arrived in this window
};

}  // namespace

struct HTTPResponse::Transfer {
  Transfer(ctx::Context c, std::chrono::milliseconds stallTimeout) : context(std::move(c)), stall(stallTimeout) {}
  ~Transfer() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (resolve != nullptr) curl_slist_free_all(resolve);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    t->stall.Count(len);
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
      t->location = false;
    } else if (line.size() > 9 && strncasecmp(data, "location:", 9) == 0) {
      t->location = true;
    } else if (line == "\r\n" || line == "\n") {
      t->OnHeadersEnd();
    }
    return len;
  }

  // A header block ended: it is the final response unless it was an interim 1xx
  // answer or a redirect that curl goes on to follow.
  void OnHeadersEnd() {
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    bool redirect = location && (code == 301 || code == 302 || code == 303 || code == 307 || code == 308);
    if (code < 200 || redirect) return;
    headersDone = true;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    size_t len = size * n;
    // Nobody is reading, or the reader is full: curl keeps this chunk and stops
    // receiving until the next Read resumes it.
    if (t->dst == nullptr || t->dstGot == t->dstLen || t->pendingPos < t->pending.size()) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->stall.Count(len);
    size_t take = std::min(len, t->dstLen - t->dstGot);
    std::memcpy(t->dst + t->dstGot, data, take);
    t->dstGot += take;
    // What does not fit waits here; it is never more than one chunk.
    t->pending.assign(data + take, len - take);
    t->pendingPos = 0;
    return len;
  }

  // Drives the transfer once without waiting; notes its end.
  void Perform() {
    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  // Waits for the network or the end of the context; the context's error once it
  // ended, the stall error once a window of waiting has passed short of bytes.
  errs::Status Wait() {
    const auto stallLeft = stall.Left();
    if (stallLeft <= SteadyClock::duration::zero()) {
      return errs::Fail("transfer stalled: no data for " + orvane::slog::FormatDuration(stall.length()));
    }
    curl_waitfd extra{};
    extra.fd = context.Fd();
    extra.events = CURL_WAIT_POLLIN;
    int timeout = context.PollTimeoutMs();
    if (timeout < 0 || timeout > kIdlePollMs) timeout = kIdlePollMs;
    // Rounded up, so the wake-up after the window finds it passed.
    const auto stallMs = std::chrono::ceil<std::chrono::milliseconds>(stallLeft).count();
    if (stallMs < timeout) timeout = static_cast<int>(stallMs);
    curl_multi_poll(multi, extra.fd >= 0 ? &extra : nullptr, extra.fd >= 0 ? 1 : 0, timeout, nullptr);
    if (context.Done()) return errs::Fail(context.Err());
    return {};
  }

  // Drives the transfer until the final response's headers have arrived (or, for a
  // response without a body, the transfer has ended).
  errs::Status AwaitHeaders() {
    StallWindow::Running waiting(stall);
    for (;;) {
      Perform();
      if (headersDone) return {};
      if (done) {
        if (result != CURLE_OK) return errs::Fail(TransferError());
        return {};
      }
      if (auto s = Wait(); !s) return s;
    }
  }

  errs::Error TransferError() const {
    if (errbuf[0] != '\0') return errs::Error::New(errbuf);
    return errs::Error::New(curl_easy_strerror(result));
  }

  errs::Result<size_t> TakePending(char* buf, size_t len) {
    size_t n = std::min(len, pending.size() - pendingPos);
    std::memcpy(buf, pending.data() + pendingPos, n);
    pendingPos += n;
    if (pendingPos == pending.size()) {
      pending.clear();
      pendingPos = 0;
    }
    return n;
  }

  errs::Result<size_t> Read(char* buf, size_t len) {
    if (len == 0) return 0;
    if (pendingPos < pending.size()) return TakePending(buf, len);
    if (context.Done()) return errs::Fail(context.Err());
    StallWindow::Running waiting(stall);
    dst = buf;
    dstLen = len;
    dstGot = 0;
    auto finish = [&]() -> errs::Result<size_t> {
      dst = nullptr;
      size_t got = dstGot;
      dstGot = dstLen = 0;
      return got;
    };
    if (paused) {
      paused = false;
      // May hand the held chunk to OnBody right away.
      curl_easy_pause(easy, CURLPAUSE_CONT);
    }
    for (;;) {
      if (dstGot == dstLen) return finish();
      size_t before = dstGot;
      if (!done) Perform();
      // Return what has come once the network has nothing more at hand.
      if (dstGot > 0 && (dstGot == before || done)) return finish();
      if (done) {
        finish();
        if (result != CURLE_OK) return errs::Fail(TransferError());
        return size_t{0};
      }
      if (dstGot == before) {
        if (auto s = Wait(); !s) {
          finish();
          return errs::Fail(s.error());
        }
      }
    }
  }

  ctx::Context context;
  StallWindow stall;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* resolve = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool location = false;  // the current header block has a Location header
  bool headersDone = false;
  bool done = false;
  CURLcode result = CURLE_OK;
  bool paused = false;
  char* dst = nullptr;  // the current reader's buffer, only during Read
  size_t dstLen = 0;
  size_t dstGot = 0;
  std::string pending;
  size_t pendingPos = 0;
};

HTTPResponse::HTTPResponse(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
HTTPResponse::~HTTPResponse() = default;

int HTTPResponse::StatusCode() const {
  long code = 0;
  if (t_) curl_easy_getinfo(t_->easy, CURLINFO_RESPONSE_CODE, &code);
  return static_cast<int>(code);
}

int64_t HTTPResponse::ContentLength() const {
  curl_off_t len = -1;
  if (t_) curl_easy_getinfo(t_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  return len;
}

std::string HTTPResponse::ContentType() const {
  char* type = nullptr;
  if (t_) curl_easy_getinfo(t_->easy, CURLINFO_CONTENT_TYPE, &type);
  return type != nullptr ? type : "";
}

errs::Result<size_t> HTTPResponse::Read(char* buf, size_t len) {
  if (!t_) return 0;
  return t_->Read(buf, len);
}

void HTTPResponse::Close() { t_.reset(); }

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)),
      proxy_(FirstEnv("HTTPS_PROXY", "https_proxy")),
      noProxy_(FirstEnv("NO_PROXY", "no_proxy")) {
  if (options_.stallTimeout <= std::chrono::milliseconds::zero()) options_.stallTimeout = kDefaultStallTimeout;
  GlobalInit();
}

errs::Result<HTTPRequest> HTTPClient::NewRequest(const std::string& url) const {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  bool https = rc == CURLUE_OK && scheme != nullptr && std::strcmp(scheme, "https") == 0;
  curl_free(scheme);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return errs::Fail(std::string("parse \"") + url + "\": " + curl_url_strerror(rc));
  if (!https) return errs::Fail("parse \"" + url + "\": unsupported protocol scheme");
  return HTTPRequest{"GET", url};
}

errs::Result<std::unique_ptr<HTTPResponse>> HTTPClient::Do(const ctx::Context& c, const HTTPRequest& req) const {
  if (c.Done()) return errs::Fail(c.Err());
  auto t = std::make_unique<HTTPResponse::Transfer>(c, options_.stallTimeout);
  t->multi = curl_multi_init();
  t->easy = curl_easy_init();
  if (t->multi == nullptr || t->easy == nullptr) return errs::Fail("http client: out of memory");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, options_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  for (const std::string& r : options_.resolve) t->resolve = curl_slist_append(t->resolve, r.c_str());
  if (t->resolve != nullptr) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);
  // Set explicitly so that only the two variable pairs decide, never ALL_PROXY.
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
  // HTTP/1.1 keeps the receive side bounded: a paused HTTP/2 stream may keep buffering
  // up to its flow-control window.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HTTPResponse::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HTTPResponse::Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_multi_add_handle(t->multi, e);

  if (auto s = t->AwaitHeaders(); !s) return errs::Fail(s.error());
  return std::make_unique<HTTPResponse>(std::move(t));
}

}  // namespace tarn::services::selfupdate
