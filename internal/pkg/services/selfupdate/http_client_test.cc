/*
 * Exercises HTTPClient against a local HTTPS server signed by a throwaway test authority. The
 * server is reached under the name download.test, which the resolve option pins to loopback. Each
 * test installs a route for /f, builds a client from Options(), and drives requests through Get
 * and ReadAll. The cancellation, deadline and stall tests run the transfer on another thread and
 * wait on server events with a bounded timeout, so a failure shows up as a failed assertion
 * instead of a hang. The proxy tests set environment variables only for the scope of each case.
 */
#include "internal/pkg/services/selfupdate/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include "internal/pkg/crypto/testing/keys.h"
#include "internal/pkg/env/env_testing.h"
#include "internal/pkg/services/selfupdate/testing/https_server.h"
#include "orvane-common/errs/errs_testing.h"

namespace tarn::services::selfupdate {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

namespace t = testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using env::testing::ScopedEnvVar;

// Upper bound on waiting for a server event or a background transfer. It only turns a hang into a
// failure and plays no part in the timings under test.
constexpr auto kEventTimeout = 20s;

class HTTPClientTest : public ::testing::Test {
 protected:
  // One authority serves the whole test binary and is built on first use; SetUp writes it afresh
  // to each test's own file.
  static const t::TestCA& CA() {
    static const t::TestCA ca = t::TestCA::New();
    return ca;
  }
  void SetUp() override {
    // The process id in the file name keeps test processes that run at the same time from
    // overwriting each other's authority file.
    ca_file_ = (fs::temp_directory_path() / ("http-client-test-ca-" + std::to_string(::getpid()) + ".pem")).string();
    CA().WriteCAFile(ca_file_);
    // Routes({}) has no paths; tests install theirs with SetHandler, and an unrouted path is
    // answered with 404, as ReturnsErrorStatusesAsResponses checks.
    server_ = std::make_unique<t::HTTPSServer>(CA(), t::Routes({}));
  }
  void TearDown() override {
    server_->Stop();
    fs::remove(ca_file_);
  }
  HTTPClientOptions Options() const {
    // Pins download.test to loopback at the server's run-time port, so the URL's host reaches the
    // local server without any DNS lookup.
    return {.caFile = ca_file_, .resolve = {"download.test:" + std::to_string(server_->port()) + ":127.0.0.1"}};
  }
  std::string URL(const std::string& path) const {
    return "https://download.test:" + std::to_string(server_->port()) + path;
  }
  errs::Result<std::unique_ptr<HTTPResponse>> Get(const HTTPClient& client, const std::string& path,
                                                  const ctx::Context& c = ctx::Context::Background()) {
    auto req = client.NewRequest(URL(path));
    if (!req) return errs::Fail(req.error());
    return client.Do(c, *req);
  }
  // Reads until Read returns 0, asking for at most `chunk` bytes each time and checking that no
  // read claims more. The first failed read's error is returned, and the bytes gathered before it
  // are dropped.
  static errs::Result<std::string> ReadAll(HTTPResponse& r, size_t chunk = 100000) {
    std::string out, buf(chunk, '\0');
    for (;;) {
      auto n = r.Read(buf.data(), buf.size());
      if (!n) return errs::Fail(n.error());
      if (*n == 0) return out;
      EXPECT_LE(*n, chunk);
      out.append(buf, 0, *n);
    }
  }

  std::string ca_file_;
  std::unique_ptr<t::HTTPSServer> server_;
};

TEST_F(HTTPClientTest, RejectsURLsItWillNotFetch) {
  HTTPClient client(Options());
  EXPECT_FALSE(client.NewRequest("http://download.test/x"));
  EXPECT_FALSE(client.NewRequest("no scheme at all"));
  EXPECT_FALSE(client.NewRequest("https://bad host/x"));
  // An escaped space and a query string do not make an absolute https URL unacceptable.
  EXPECT_TRUE(client.NewRequest("https://download.test/tarn%201?timestamp=1"));
}

TEST_F(HTTPClientTest, StreamsTheBodyInTheReadersPieces) {
  // 5 MiB is larger than every chunk size below, even 3 MiB, so each pass needs at least two
  // reads.
  std::string body = crypto::testing::RandomBytes(5 << 20);
  server_->SetHandler(t::Routes({{"/f", t::Response{.body = body, .headers = {{"Content-Type", "application/gzip"}}}}}));
  HTTPClient client(Options());
  // Each chunk size fetches the whole body anew; the bytes must come back identical whatever size
  // the reader asks for.
  for (size_t chunk : {size_t{1000}, size_t{256 * 1024}, size_t{3 << 20}}) {
    auto resp = Get(client, "/f");
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ((*resp)->StatusCode(), 200);
    EXPECT_EQ((*resp)->ContentLength(), static_cast<int64_t>(body.size()));
    EXPECT_EQ((*resp)->ContentType(), "application/gzip");
    auto got = ReadAll(**resp, chunk);
    ASSERT_TRUE(got) << got.error().Text();
    // Compared as a bool so that a mismatch does not print megabytes of random bytes.
    EXPECT_EQ(*got == body, true) << chunk;
  }
}

TEST_F(HTTPClientTest, ReturnsErrorStatusesAsResponses) {
  HTTPClient client(Options());
  auto resp = Get(client, "/missing");
  ASSERT_TRUE(resp) << resp.error().Text();
  EXPECT_EQ((*resp)->StatusCode(), 404);
}

TEST_F(HTTPClientTest, ABodyCutShortIsAnError) {
  // The body is announced as 1 MiB but the connection is cut after 1000 bytes; the short body must
  // end in an error, not a normal end of stream.
  server_->SetHandler(t::Routes({{"/f", t::Response{.body = std::string(1 << 20, 'x'), .cutAfter = 1000}}}));
  HTTPClient client(Options());
  auto resp = Get(client, "/f");
  ASSERT_TRUE(resp) << resp.error().Text();
  auto got = ReadAll(**resp);
  EXPECT_FALSE(got);
}

TEST_F(HTTPClientTest, CancelEndsAReadThatWaitsForTheNetwork) {
  // The server sends 1 MiB of the 4 MiB body and then keeps the connection open without sending
  // more.
  server_->SetHandler(t::Routes({{"/f", t::Response{.body = std::string(4 << 20, 'x'), .stallAfter = 1 << 20}}}));
  HTTPClient client(Options());
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto resp = Get(client, "/f", c);
  ASSERT_TRUE(resp) << resp.error().Text();
  // The read blocks on the stalled network, so it runs on another thread while this one cancels.
  auto reader = std::async(std::launch::async, [&] { return ReadAll(**resp); });
  // Cancels only after the server has stalled, so the cancel arrives while no more body is on its
  // way.
  ASSERT_TRUE(server_->WaitStalled(1, kEventTimeout));
  cancel();
  ASSERT_EQ(reader.wait_for(kEventTimeout), std::future_status::ready);
  auto got = reader.get();
  ASSERT_FALSE(got);
  // The error is the context's own Canceled, not a transfer error.
  EXPECT_THAT(got, HasError(IsError(errs::Canceled())));
}

TEST_F(HTTPClientTest, DeadlineEndsAStalledRequest) {
  // After 10 of 100 bytes the server goes silent. The default stall window is 60s, far longer than
  // the 300ms deadline, so only the deadline can end the read.
  server_->SetHandler(t::Routes({{"/f", t::Response{.body = std::string(100, 'x'), .stallAfter = 10}}}));
  HTTPClient client(Options());
  auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 300ms);
  auto resp = Get(client, "/f", c);
  ASSERT_TRUE(resp) << resp.error().Text();
  auto got = ReadAll(**resp);
  ASSERT_FALSE(got);
  EXPECT_THAT(got, HasError(IsError(errs::DeadlineExceeded())));
}

// A network that stops feeding a transfer ends it after the stall window, whether it
// goes silent before the response or in the middle of the body.
TEST_F(HTTPClientTest, AStalledTransferFailsAfterTheWindow) {
  // Long enough that a loaded machine still completes the handshake within it.
  constexpr std::chrono::milliseconds kWindow = 1s;
  // Accepts connections and sends nothing, so the client stalls before any response arrives.
  t::SilentServer silent;
  struct Case {
    std::string name;
    t::Response response;
    int port;  // 0: the HTTPS server
    bool headers;  // the response's headers arrive before the stall
  };
  const Case cases[] = {
      {"accepts and sends nothing", {}, silent.port(), false},
      {"headers, then nothing", {.body = std::string(100, 'x'), .stallAfter = 0}, 0, true},
      {"part of the body, then nothing", {.body = std::string(4 << 20, 'x'), .stallAfter = 1 << 20}, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->SetHandler(t::Routes({{"/f", c.response}}));
    const int port = c.port != 0 ? c.port : server_->port();
    // Each case pins download.test to its own port, so the silent server is reached under the same
    // name as the HTTPS server.
    HTTPClient client({.caFile = ca_file_,
                       .resolve = {"download.test:" + std::to_string(port) + ":127.0.0.1"},
                       .stallTimeout = kWindow});
    auto req = client.NewRequest("https://download.test:" + std::to_string(port) + "/f");
    ASSERT_TRUE(req);
    // Runs on another thread so that a missed stall shows up as a future that never became ready,
    // instead of blocking the test.
    auto attempt = std::async(std::launch::async, [&]() -> errs::Result<std::string> {
      auto resp = client.Do(ctx::Context::Background(), *req);
      if (!resp) return errs::Fail(resp.error());
      // Against the silent server Do itself must fail; reaching this line in that case fails it.
      EXPECT_TRUE(c.headers) << "the response arrived";
      return ReadAll(**resp);
    });
    ASSERT_EQ(attempt.wait_for(kEventTimeout), std::future_status::ready);
    auto got = attempt.get();
    ASSERT_FALSE(got);
    // The message names the window, 1s here.
    EXPECT_EQ(got.error().Text(), "transfer stalled: no data for 1s");
  }
}

// The low-speed rule: a transfer that gets fewer than 1024 bytes in a whole window of
// waiting has stalled, however often a few bytes arrive; one that gets more, however
// slowly, has not.
TEST_F(HTTPClientTest, ATrickleStallsButSlowProgressDoesNot) {
  constexpr std::chrono::milliseconds kWindow = 2s;
  struct Case {
    std::string name;
    t::Trickle trickle;
    size_t body;
    bool stalls;
  };
  // With the 2s window, 1 KiB every 1s and 512 bytes every 0.5s each bring 2048 bytes per window,
  // above the 1024-byte floor. Their small bodies end in a few seconds; for example, 3 KiB at 1
  // KiB a second takes about 3s.
  const Case cases[] = {
      {"a byte every 1.5s", {.bytes = 1, .every = 1500ms}, 1 << 20, true},
      {"600 bytes every 1.5s", {.bytes = 600, .every = 1500ms}, 1 << 20, true},
      {"1 KiB every 1s", {.bytes = 1024, .every = 1s}, 3 * 1024, false},
      {"512 bytes every 0.5s", {.bytes = 512, .every = 500ms}, 4 * 1024, false},
  };
  HTTPClientOptions options = Options();
  options.stallTimeout = kWindow;
  HTTPClient client(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = crypto::testing::RandomBytes(c.body);
    server_->SetHandler(t::Routes({{"/f", t::Response{.body = body, .trickle = c.trickle}}}));
    // Bounds a transfer that never stalls, so that a missed stall fails instead of hanging.
    auto [deadline, cancel] = ctx::WithTimeout(ctx::Context::Background(), kEventTimeout);
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    errs::Status end;
    auto resp = Get(client, "/f", deadline);
    ASSERT_TRUE(resp) << resp.error().Text();
    // Reads by hand instead of with ReadAll, so the bytes that arrived before a stall stay in
    // `got` for the checks below.
    for (std::string buf(100000, '\0');;) {
      auto n = (*resp)->Read(buf.data(), buf.size());
      if (!n) end = errs::Fail(n.error());
      if (!n || *n == 0) break;
      got.append(buf, 0, *n);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.stalls) {
      ASSERT_TRUE(end) << end.error().Text();
      EXPECT_TRUE(got == body);
      continue;
    }
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().Text(), "transfer stalled: no data for 2s");
    EXPECT_GT(got.size(), 0u) << "the trickle reached the reader before the stall";
    // A stall cannot be declared before one whole window of waiting has passed since the request
    // started.
    EXPECT_GE(took, kWindow);
    EXPECT_LT(took, 2 * kWindow) << "the first window short of bytes ends the transfer";
  }
}

// Only waiting for the network counts: a reader that was busy elsewhere for longer
// than the window, and then waits less than the window for the next bytes, gets them.
TEST_F(HTTPClientTest, TimeAwayFromReadingIsNotAStall) {
  constexpr std::chrono::milliseconds kWindow = 1s;
  const std::string body = crypto::testing::RandomBytes(1 << 20);
  // The server pauses after 1000 bytes until Resume. The resumeDelay of kWindow / 5 is 200ms, well
  // under the 1s window, so the wait after resuming is short of a stall.
  server_->SetHandler(t::Routes({{"/f", t::Response{.body = body,
                                                    .stallAfter = 1000,
                                                    .resumable = true,
                                                    .resumeDelay = kWindow / 5}}}));
  HTTPClientOptions options = Options();
  options.stallTimeout = kWindow;
  HTTPClient client(options);
  auto resp = Get(client, "/f");
  ASSERT_TRUE(resp) << resp.error().Text();
  std::string first(1000, '\0');
  // Takes exactly the 1000 bytes sent before the pause, so the next Read is the first one that
  // waits on the network.
  for (size_t got = 0; got < first.size();) {
    auto n = (*resp)->Read(first.data() + got, first.size() - got);
    ASSERT_TRUE(n) << n.error().Text();
    ASSERT_GT(*n, 0u);
    got += *n;
  }
  ASSERT_TRUE(server_->WaitStalled(1, kEventTimeout));
  // The consumer is busy elsewhere (a slow disk); this is not a wait for an event.
  std::this_thread::sleep_for(2 * kWindow);
  server_->Resume();
  // The reader has been away for 2s, twice the window, yet only the short wait inside this read
  // counts against the window.
  auto rest = ReadAll(**resp);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_TRUE(first + *rest == body);
}

// The stall window does not delay a cancel: waiting for a silent server ends at once.
TEST_F(HTTPClientTest, CancelEndsAWaitForASilentServer) {
  t::SilentServer silent;
  HTTPClient client({.caFile = ca_file_, .resolve = {"download.test:" + std::to_string(silent.port()) + ":127.0.0.1"}});
  auto req = client.NewRequest("https://download.test:" + std::to_string(silent.port()) + "/f");
  ASSERT_TRUE(req);
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  auto attempt = std::async(std::launch::async, [&, c = c] { return client.Do(c, *req); });
  // Cancels only once the connection is accepted, so Do is waiting on a server that never answers
  // while the 60s default window is still far off.
  ASSERT_TRUE(silent.WaitAccepted(1, kEventTimeout));
  cancel();
  ASSERT_EQ(attempt.wait_for(kEventTimeout), std::future_status::ready);
  auto resp = attempt.get();
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp, HasError(IsError(errs::Canceled())));
}

// A port on which nothing listens: a proxy there makes every request fail.
int ClosedPort() {
  // Binds to port 0 on loopback so the kernel picks a free port, reads that port back, then closes
  // the socket so nothing listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST_F(HTTPClientTest, TakesProxiesFromBothVariableForms) {
  server_->SetHandler(t::Routes({{"/f", t::Response{.body = "direct"}}}));
  // A proxy on a closed port makes any proxied request fail, so a successful response means the
  // request went direct.
  std::string proxy = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    std::string label;
    std::optional<std::string> upper, lower, noUpper, noLower;
    bool direct;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no proxy", std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
           {"HTTPS_PROXY", proxy, std::nullopt, std::nullopt, std::nullopt, false},
           {"https_proxy", std::nullopt, proxy, std::nullopt, std::nullopt, false},
           {"NO_PROXY", proxy, std::nullopt, "download.test", std::nullopt, true},
           {"no_proxy", std::nullopt, proxy, std::nullopt, "download.test", true},
       }) {
    // ALL_PROXY and all_proxy are cleared in every case, so the outer environment cannot change
    // the outcome. With download.test in NO_PROXY or no_proxy, the request goes direct even though
    // a proxy is set.
    ScopedEnvVar u("HTTPS_PROXY", c.upper), l("https_proxy", c.lower), nu("NO_PROXY", c.noUpper),
        nl("no_proxy", c.noLower), all("ALL_PROXY", std::nullopt), all_l("all_proxy", std::nullopt);
    // A new client for each case, made while that case's variables are in effect.
    HTTPClient client(Options());
    auto resp = Get(client, "/f");
    EXPECT_EQ(static_cast<bool>(resp), c.direct) << c.label;
  }
}

TEST_F(HTTPClientTest, IgnoresALL_PROXY) {
  server_->SetHandler(t::Routes({{"/f", t::Response{.body = "direct"}}}));
  ScopedEnvVar u("HTTPS_PROXY", std::nullopt), l("https_proxy", std::nullopt),
      all("ALL_PROXY", "http://127.0.0.1:" + std::to_string(ClosedPort())), all_l("all_proxy", std::nullopt);
  HTTPClient client(Options());
  // Success while ALL_PROXY points at a closed port shows that the variable is not used.
  EXPECT_TRUE(Get(client, "/f"));
}

}  // namespace
}  // namespace tarn::services::selfupdate
