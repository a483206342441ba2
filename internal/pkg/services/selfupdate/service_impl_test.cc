/*
 * Tests the self-update service against the fixture's HTTPS test server. Covered areas: URL
 * building, download error texts, decoding of the package index, retrying of the index,
 * size-bounded small downloads, the streamed verify–decrypt–unpack pass of getPackage with each of
 * its failure modes, and Install running the package's helpers/install. Most tests serve a built
 * package through Serve or a custom handler, then call one service method. They then check its
 * result, the records collected in sink_, and that PackageDirs() is empty. Calls that could block
 * run under std::async and are bounded by kEventTimeout.
 */
#include "internal/pkg/services/selfupdate/service_impl.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <new>
#include <sstream>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/runtime.h"
#include "internal/pkg/crypto/crypto.h"
#include "internal/pkg/env/env_testing.h"
#include "internal/pkg/services/selfupdate/errors.h"
#include "internal/pkg/services/selfupdate/service_test_support.h"
#include "orvane-common/commander/commander.h"
#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/streams_testing.h"

namespace tarn::services::selfupdate {
namespace {

using ::orvane::errs::testing::IsErrorWith;
using ::testing::Field;

using ::testing::Not;

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;

namespace fs = std::filesystem;
namespace t = testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using archive::testing::File;
using archive::testing::Dir;

// Upper bound for each wait on another thread or on the server, so that a broken test fails
// instead of hanging; the awaited events normally arrive far sooner.
constexpr auto kEventTimeout = 20s;

// Returns the whole file as bytes. A missing file leaves the stream failed, so the result is an
// empty string.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number after "timestamp=" and the URL without it.
std::pair<std::string, std::string> SplitTimestamp(const std::string& url) {
  // 11 is the length of "?timestamp=", so the second part is only the value. buildURLWithStage
  // appends this query, and tests strip it before comparing URLs.
  size_t at = url.find("?timestamp=");
  if (at == std::string::npos) return {url, ""};
  return {url.substr(0, at), url.substr(at + 11)};
}

// With a cause, the text joins URL and cause; without one, it joins URL and status. The cause
// stays reachable through IsError, so a wrapped cancellation still tests as cancelled.
TEST(DownloadError, TextsAndFields) {
  auto cause = errs::Error::New("connection refused");
  auto e = newDownloadError(cause, 0, "https://h/p?timestamp=1");
  EXPECT_EQ(e.Text(), "download error: https://h/p?timestamp=1: connection refused");
  EXPECT_THAT(e, IsError(cause));
  const auto* d = e.As<DownloadError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->StatusCode, 0);
  EXPECT_EQ(d->URL, "https://h/p?timestamp=1");

  auto status = newDownloadError({}, 503, "https://h/x");
  EXPECT_EQ(status.Text(), "download error: https://h/x: 503");
  EXPECT_FALSE(status.As<DownloadError>()->Err);
  EXPECT_EQ(status.As<DownloadError>()->StatusCode, 503);

  EXPECT_TRUE(errs::IsCanceled(newDownloadError(errs::Canceled(), 0, "u")));
}

TEST(PackageInfo, DecodesOneValueWithLooseKeys) {
  struct Case {
    std::string json;
    std::string file, version;
  };
  // Keys match regardless of letter case, unknown keys are skipped, a null field stays empty, and
  // a null document gives an empty record.
  for (const Case& c : std::initializer_list<Case>{
           {R"({"filename": "tarn-2.0.tar.gz.enc", "version": "2.0"})", "tarn-2.0.tar.gz.enc", "2.0"},
           {R"({"FileName": "a", "VERSION": "b", "other": [1, 2]})", "a", "b"},
           {"{}", "", ""},
           {"null", "", ""},
           {R"({"filename": null, "version": "v"})", "", "v"},
       }) {
    orvane::sys::testing::StringReader src(c.json);
    auto info = decodePackageInfo(src);
    ASSERT_TRUE(info) << c.json << ": " << info.error().Text();
    EXPECT_EQ(info->FileName, c.file) << c.json;
    EXPECT_EQ(info->Version, c.version) << c.json;
  }
  // Failing inputs: empty input, text that is not JSON, a non-object value, a non-string field,
  // and a value cut off mid-object.
  for (const std::string bad : {"", "not json", "[1]", "\"text\"", R"({"version": 3})", R"({"filename": )"}) {
    orvane::sys::testing::StringReader src(bad);
    EXPECT_FALSE(decodePackageInfo(src)) << bad;
  }
}

TEST(PackageInfo, ReadsNoFurtherThanTheValueNeeds) {
  std::string json = R"({"filename": "f", "version": "1"})";
  // About a megabyte of spaces follows the value. ReaderBuf asks for 4096 bytes at a time, so
  // staying under 8192 shows the decoder stopped after the closing brace instead of reading to the
  // end.
  orvane::sys::testing::StringReader src(json + std::string(1 << 20, ' ') + "trailing", 100);
  ASSERT_TRUE(decodePackageInfo(src));
  EXPECT_LT(src.consumed(), 8192u);
}

// A reader that fails to allocate, as a decoder growing a huge text would.
class OutOfMemoryReader : public orvane::sys::Reader {
 public:
  // Throws from inside the parser's read, the way an allocation failure would surface during
  // decoding.
  errs::Result<size_t> Read(char*, size_t) override { throw std::bad_alloc(); }
};

// bad_alloc reaches decodePackageInfo's catch for other std exceptions. It comes back wrapped with
// the "decode package info" prefix while still matching errs::OutOfMemory.
TEST(PackageInfo, RunningOutOfMemoryIsADecodingError) {
  OutOfMemoryReader src;
  auto info = decodePackageInfo(src);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().Text(), "decode package info: out of memory");
  EXPECT_THAT(info, HasError(IsError(errs::OutOfMemory())));
}

// Only the exact lower-case ".enc" at the very end counts; an upper-case suffix, one in the
// middle, or an empty name means a plain package.
TEST(PackageInfo, EncryptedOnlyWithTheExactSuffix) {
  EXPECT_TRUE((packageInfo{"p.tar.gz.enc", ""}.isEncrypted()));
  EXPECT_FALSE((packageInfo{"p.tar.gz.ENC", ""}.isEncrypted()));
  EXPECT_FALSE((packageInfo{"p.enc.tar.gz", ""}.isEncrypted()));
  EXPECT_FALSE((packageInfo{"", ""}.isEncrypted()));
}

// Each stage puts its own prefix before the host; production adds none. The file name is escaped,
// as the space becoming %20 and the percent sign becoming %25 show.
TEST_F(ServiceTest, BuildsURLsPerStage) {
  auto s = NewService({WithDownloadHost("download.example")});
  EXPECT_EQ(SplitTimestamp(s->buildURLWithStage("current.json", config::kProduction)).first,
            "https://download.example/tarn/linux/amd64/current.json");
  EXPECT_EQ(SplitTimestamp(s->buildURLWithStage("current.json", config::kDevelopment)).first,
            "https://dev.download.example/tarn/linux/amd64/current.json");
  EXPECT_EQ(SplitTimestamp(s->buildURLWithStage("x", config::kExperimental)).first,
            "https://experimental.download.example/tarn/linux/amd64/x");
  EXPECT_EQ(SplitTimestamp(s->buildURLWithStage("tarn 1%.tar.gz", config::kProduction)).first,
            "https://download.example/tarn/linux/amd64/tarn%201%25.tar.gz");
  EXPECT_FALSE(SplitTimestamp(s->buildURL("current.json")).second.empty());
}

TEST_F(ServiceTest, BuildURLFollowsTheRuntimeStage) {
  // buildURL reads the runtime stage when called, so the environment variable takes effect only
  // after runtime_ is reloaded.
  env::testing::ScopedEnvVar stage("ORVANE_STAGE", "development");
  runtime_.Reload();
  auto s = NewService({WithDownloadHost("h")});
  EXPECT_EQ(SplitTimestamp(s->buildURL("current.json")).first, "https://dev.h/tarn/linux/amd64/current.json");
}

TEST_F(ServiceTest, ServiceWithoutOptionsHasDefaults) {
  // The defaults fill every setting except the super service, which stays empty.
  ServiceSettings d = serviceSettings({});
  EXPECT_FALSE(d.downloadHost.empty());
  EXPECT_NE(d.httpClient, nullptr);
  EXPECT_NE(d.commanderFactory, nullptr);
  EXPECT_NE(d.clock, nullptr);
  EXPECT_NE(d.scheduler, nullptr);
  EXPECT_TRUE(d.installedVersion);
  EXPECT_EQ(d.superService, nullptr);
  auto s = newService();
  // No job is scheduled and no index has been seen.
  EXPECT_EQ(s->NextCheck(), orvane::cron::Time{});
  auto available = s->UpdateAvailable();
  ASSERT_TRUE(available);
  EXPECT_FALSE(available->Available);
  // The built-in release key parses and is the 4096-bit RSA key packages are signed with.
  auto key = s->publicKey();
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(key->IsRSA());
  EXPECT_EQ(key->Bits(), 4096);
}

// Text holding no PEM block fails with the fixed message. A PEM block whose body is not a valid
// key fails with the parser's own error, whose text is not checked. Each failure logs one "get
// public key" record.
TEST_F(ServiceTest, UnparsableSigningKeys) {
  for (const std::string pem : {"no key at all", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"}) {
    auto s = NewService({WithSigningKey(pem)});
    auto key = s->publicKey();
    ASSERT_FALSE(key);
    if (pem == "no key at all") {
      EXPECT_EQ(key.error().Text(), "failed to parse signing key");
    }
  }
  EXPECT_THAT(sink_->Records("get public key"), SizeIs(2));
}

TEST_F(ServiceTest, IndexRetriesAfterAnErrorStatus) {
  std::atomic<int> calls{0};
  server_->SetHandler([&](const t::Request&) {
    // The first request gets 404. getLatestPackageInfo logs it, sleeps for the policy's first
    // duration and asks again, taking the second answer.
    if (calls++ == 0) return t::Response{.status = 404};
    return t::Response{.body = t::IndexJSON("tarn-1.tar.gz", "1")};
  });
  auto s = NewService();
  auto info = s->getLatestPackageInfo(orvane::ctx::Context::Background());
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->FileName, "tarn-1.tar.gz");
  EXPECT_EQ(info->Version, "1");
  auto failures = sink_->Records("download failure");
  ASSERT_THAT(failures, SizeIs(1));
  EXPECT_THAT(failures[0], HasSubstr("statusCode=404"));
  auto done = sink_->Records("package info download done");
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_THAT(done[0], HasSubstr("stage=production"));
  EXPECT_THAT(done[0], HasSubstr("pkgInfo.FileName=tarn-1.tar.gz"));
  EXPECT_THAT(done[0], HasSubstr("executionTime="));
  auto reqs = server_->requests();
  ASSERT_THAT(reqs, SizeIs(2));
  EXPECT_EQ(reqs[0].path, "/tarn/linux/amd64/current.json");
  // The index is requested with a timestamp query, as every built URL is.
  EXPECT_TRUE(reqs[0].query.starts_with("timestamp=")) << reqs[0].query;
}

TEST_F(ServiceTest, IndexRetriesEndWithTheContext) {
  // The server always answers 503, so only cancelling the context ends the loop. The returned
  // error must be the cancellation from the sleep itself, not a download error wrapping it.
  server_->SetHandler([](const t::Request&) { return t::Response{.status = 503}; });
  auto s = NewService();
  auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
  auto result = std::async(std::launch::async, [&, c = c] { return s->getLatestPackageInfo(c); });
  ASSERT_TRUE(server_->WaitRequests("/tarn/linux/amd64/current.json", 1, kEventTimeout));
  cancel();
  ASSERT_EQ(result.wait_for(kEventTimeout), std::future_status::ready);
  auto info = result.get();
  ASSERT_FALSE(info);
  EXPECT_THAT(info, HasError(IsError(errs::Canceled())));
  EXPECT_THAT(info, HasError(Not(IsErrorWith<DownloadError>())));
}

// The context has already ended, so the test expects no request to reach the server and no
// download failure to be logged.
TEST_F(ServiceTest, IndexWithAnEndedContextSendsNothing) {
  auto s = NewService();
  auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
  cancel();
  auto info = s->getLatestPackageInfo(c);
  ASSERT_FALSE(info);
  EXPECT_THAT(info, HasError(IsError(errs::Canceled())));
  EXPECT_THAT(sink_->Records("download failure"), IsEmpty());
  EXPECT_THAT(server_->requests(), IsEmpty());
}

TEST_F(ServiceTest, MalformedIndexIsNotRetried) {
  // The HTML body fails to decode without any transfer failure, so src.failed() is false. The
  // decode error is then returned after a single request, with one "JSON decoding failure" record.
  server_->SetHandler([](const t::Request&) { return t::Response{.body = "<html>maintenance</html>"}; });
  auto s = NewService();
  auto info = s->getLatestPackageInfo(orvane::ctx::Context::Background());
  ASSERT_FALSE(info);
  EXPECT_THAT(sink_->Records("JSON decoding failure"), SizeIs(1));
  EXPECT_EQ(server_->requests().size(), 1u);
}

// An index that cannot be read whole (too long, stalled, cut) is a failed transfer:
// it is logged as a download failure and fetched again.
TEST_F(ServiceTest, IndexTransferFailuresAreRetried) {
  const std::string good = t::IndexJSON("tarn-1.tar.gz", "1");
  // A JSON value of exactly `size` bytes.
  auto index_of = [](size_t size) {
    std::string head = R"({"filename": "tarn-1.tar.gz", "version": "1")";
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  struct Case {
    std::string name;
    t::Response first;
    std::string error;  // in the failure record; empty: the first answer is taken
  };
  // An index of exactly the limit passes: after 1048576 bytes, BodyReader probes one extra byte
  // and sees the end. One byte more makes that probe return data, which fails with the limit text.
  // The last two cases fail through a stalled and a cut transfer instead.
  const Case cases[] = {
      {"index of exactly the limit", {.body = index_of(kMaxIndexSize)}, ""},
      {"one byte over the limit", {.body = index_of(kMaxIndexSize + 1)},
       "response body exceeds the limit of 1048576 bytes"},
      {"a value far past the limit", {.body = R"({"filename": ")" + std::string(3 << 20, 'a') + "\"}"},
       "response body exceeds the limit of 1048576 bytes"},
      {"headers, then nothing", {.body = good, .stallAfter = 0}, "transfer stalled: no data for 1s"},
      {"connection lost mid-body", {.body = good, .cutAfter = 10}, "transfer closed"},
  };
  HTTPClientOptions options = ClientOptions();
  // A 1s stall window keeps the stalled case short, and it is the value the failure text must
  // name.
  options.stallTimeout = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh sink and logger for each case make the record checks see only that case's records.
    sink_ = std::make_shared<LogSink>();
    logger_ = orvane::slog::NewTextLogger(sink_, orvane::slog::kTrace);
    auto calls = std::make_shared<std::atomic<int>>(0);
    // Only the first request gets the case's answer, and every later one gets the good index. A
    // retried case therefore ends after exactly two calls.
    server_->SetHandler([&, calls](const t::Request&) {
      return (*calls)++ == 0 ? c.first : t::Response{.body = good};
    });
    auto info = NewService({WithHTTPClient(options)})->getLatestPackageInfo(orvane::ctx::Context::Background());
    ASSERT_TRUE(info) << info.error().Text();
    EXPECT_EQ(info->FileName, "tarn-1.tar.gz");
    EXPECT_EQ(*calls, c.error.empty() ? 1 : 2);
    EXPECT_THAT(sink_->Records("JSON decoding failure"), IsEmpty());
    auto failures = sink_->Records("download failure");
    if (c.error.empty()) {
      EXPECT_THAT(failures, IsEmpty());
      continue;
    }
    ASSERT_THAT(failures, SizeIs(1));
    EXPECT_THAT(failures[0], HasSubstr(c.error));
    EXPECT_THAT(failures[0], HasSubstr("url=\"https://download.test:"));
  }
}

// A download host that accepts and then never answers: each attempt ends after the
// stall window and the next one starts; only the context ends the retries.
TEST_F(ServiceTest, ASilentHostIsRetriedUntilTheContextEnds) {
  t::SilentServer silent;
  // The resolve entry maps download.test to the silent server on 127.0.0.1. With a 300ms stall
  // window, each attempt ends quickly, and two accepted connections prove that a retry followed
  // the stall.
  const std::string port = std::to_string(silent.port());
  auto s = NewService({WithDownloadHost("download.test:" + port),
                       WithHTTPClient({.resolve = {"download.test:" + port + ":127.0.0.1"}, .stallTimeout = 300ms})});
  auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
  auto result = std::async(std::launch::async, [&, c = c] { return s->getLatestPackageInfo(c); });
  ASSERT_TRUE(silent.WaitAccepted(2, kEventTimeout));
  cancel();
  ASSERT_EQ(result.wait_for(kEventTimeout), std::future_status::ready);
  auto info = result.get();
  ASSERT_FALSE(info);
  EXPECT_THAT(info, HasError(IsError(errs::Canceled())));
  auto failures = sink_->Records("download failure");
  ASSERT_THAT(failures, ::testing::Not(IsEmpty()));
  EXPECT_THAT(failures[0], HasSubstr(" url=\"https://download.test:" + port + "/tarn/linux/amd64/current.json?"));
  EXPECT_THAT(failures[0], HasSubstr(" error=\"transfer stalled: no data for 300ms\""));
}

// The default client takes its stall window from Installer.StallTimeout.
TEST_F(ServiceTest, TheStallWindowComesFromTheConfiguration) {
  // The stall window is configured in root_/etc/tarn.yaml. newService without WithHTTPClient
  // builds the default client, which must take the 250ms from the reloaded configuration.
  std::ofstream(root_ + "/etc/tarn.yaml") << "Installer:\n    StallTimeout: 250ms\n";
  appConfig_.Reload();
  t::SilentServer silent;
  auto s = newService({WithLogger(logger_), WithDownloadHost("127.0.0.1:" + std::to_string(silent.port()))});
  auto result = std::async(std::launch::async, [&] {
    return s->downloadFile(orvane::ctx::Context::Background(), "x.sig", config::kProduction, 100);
  });
  ASSERT_EQ(result.wait_for(kEventTimeout), std::future_status::ready);
  auto data = result.get();
  ASSERT_FALSE(data);
  EXPECT_THAT(data.error().Text(), HasSubstr("transfer stalled: no data for 250ms"));
}

TEST_F(ServiceTest, DownloadFileCutsAtTheLimit) {
  // One byte more than the limit is served. downloadFile reads in steps of at most 64 KiB and
  // stops once the buffer reaches the limit. It returns the first kMaxSignatureSize bytes without
  // an error and never looks at the extra byte.
  std::string big = crypto::testing::RandomBytes(kMaxSignatureSize + 1);
  server_->SetHandler([&](const t::Request&) { return t::Response{.body = big}; });
  auto s = NewService();
  auto data = s->downloadFile(orvane::ctx::Context::Background(), "x.sig", config::kProduction, kMaxSignatureSize);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(*data, big.substr(0, kMaxSignatureSize));
}

TEST_F(ServiceTest, FollowsRedirectsToHTTPSOnly) {
  std::string port = std::to_string(server_->port());
  // The redirect to https is followed, and its body is returned. The one to plain http is refused,
  // which gives a download error with status 0 because no HTTP status caused the failure.
  server_->SetHandler([&](const t::Request& r) {
    if (r.path == "/tarn/linux/amd64/a") {
      return t::Response{.status = 302, .headers = {{"Location", "https://download.test:" + port + "/moved"}}};
    }
    if (r.path == "/tarn/linux/amd64/b") {
      return t::Response{.status = 302, .headers = {{"Location", "http://download.test:" + port + "/moved"}}};
    }
    return t::Response{.body = "moved here"};
  });
  auto s = NewService();
  auto a = s->downloadFile(orvane::ctx::Context::Background(), "a", config::kProduction, 100);
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(*a, "moved here");
  auto b = s->downloadFile(orvane::ctx::Context::Background(), "b", config::kProduction, 100);
  ASSERT_FALSE(b);
  EXPECT_THAT(b, HasError(IsErrorWith<DownloadError>(Field(&DownloadError::StatusCode, 0))));
}

TEST_F(ServiceTest, RefusesAServerTheStoreDoesNotTrust) {
  server_->SetHandler([](const t::Request&) { return t::Response{.body = "x"}; });
  // The system store knows nothing of the test authority.
  std::string port = std::to_string(server_->port());
  // Only the resolve option is given, without the fixture's caFile. The client then checks the
  // server only against the system store, the connection fails, and one download failure is
  // logged.
  auto s = newService({WithDownloadHost(Host()), WithLogger(logger_),
                       WithHTTPClient({.resolve = {"download.test:" + port + ":127.0.0.1"}})});
  auto data = s->downloadFile(orvane::ctx::Context::Background(), "x", config::kProduction, 100);
  ASSERT_FALSE(data);
  EXPECT_THAT(sink_->Records("download failure"), SizeIs(1));
}

TEST_F(ServiceTest, GetsPlainAndEncryptedPackages) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    // A 3 MiB random file makes the data cross the pipes in many pieces. The package directory
    // must be created under root_/tmp with a "tarn" name and mode 0700.
    std::string big = crypto::testing::RandomBytes(3 << 20);
    auto pkg = Package({Dir("helpers/"), File("helpers/install", "#!/bin/sh\n", 0755), File("big", big)}, encrypted);
    EXPECT_EQ(pkg.file_name.ends_with(".enc"), encrypted);
    Serve(pkg);
    auto s = NewService();
    auto dir = s->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
    ASSERT_TRUE(dir) << dir.error().Text();
    EXPECT_EQ(fs::path(dir->path()).parent_path(), fs::path(root_) / "tmp");
    EXPECT_TRUE(fs::path(dir->path()).filename().string().starts_with("tarn"));
    struct stat st{};
    ASSERT_EQ(::stat(dir->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ReadFile(dir->path() + "/helpers/install"), "#!/bin/sh\n");
    EXPECT_EQ(ReadFile(dir->path() + "/big"), big);
    // Records accumulate in the shared sink across both passes, hence one "done" record after the
    // plain pass and two after the encrypted one.
    EXPECT_THAT(sink_->Records("package download done"), SizeIs(encrypted ? 2 : 1));
    const std::string path = dir->path();
    // Assigning an error destroys the held PackageDir, which the test expects to remove the
    // directory from disk.
    dir = errs::Fail(errs::Error::New("dropped"));
    EXPECT_FALSE(fs::exists(path)) << "dropping the value removes the directory";
  }
  // The decryption key never reaches the log.
  EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr(crypto::testing::Hex(aes_key_))));
}

TEST_F(ServiceTest, UpperCaseSuffixIsAPlainPackage) {
  auto pkg = t::BuildPackage("1", archive::testing::MakeTarGz({File("f", "x")}), Signer());
  // With the upper-case suffix, isEncrypted is false, so the unencrypted archive is unpacked
  // directly without decryption.
  pkg.file_name = "tarn-1.tar.gz.ENC";
  Serve(pkg);
  auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(ReadFile(dir->path() + "/f"), "x");
}

TEST_F(ServiceTest, ToleratesDataAfterTheArchive) {
  // 3 MiB of random bytes follow the archive inside the encrypted file. The unpacker drains them
  // after the archive's end, so the feeder can finish and the verifier still checks every served
  // byte.
  auto archive = archive::testing::MakeTarGz({File("f", "x")}) + crypto::testing::RandomBytes(3 << 20);
  auto pkg = t::BuildPackage("1", archive, Signer(), aes_key_);
  Serve(pkg);
  auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(ReadFile(dir->path() + "/f"), "x");
}

// Each failure of getPackage returns its own error, logs its own record and leaves
// no package directory behind.
TEST_F(ServiceTest, PackageFailuresLeaveNothingBehind) {
  const std::string archive = archive::testing::MakeTarGz({File("f", std::string(200000, 'f'))});
  struct Case {
    std::string label;
    t::BuiltPackage pkg;
    std::function<void()> prepare;
    std::function<void(const errs::Error&)> check;
    std::string record;  // a record that must appear, or empty
  };
  // over_plain signs the archive instead of the encrypted file actually served, so verifying the
  // served bytes fails. oversized grows the signature past kMaxSignatureSize; downloadFile keeps
  // only the first part, which no longer verifies. short_enc is 10 correctly signed random bytes,
  // too short for the decryptor. cut keeps 30 bytes of a tar.gz, so the unpacker runs out of data.
  auto over_plain = t::BuildPackage("1", archive, Signer(), aes_key_);
  over_plain.signature = crypto::testing::SignSHA256(Signer().private_pem, archive);
  auto oversized = t::BuildPackage("1", archive, Signer());
  oversized.signature += std::string(kMaxSignatureSize, 'z');
  auto short_enc = t::BuildPackage("1", archive, Signer(), aes_key_);
  short_enc.body = crypto::testing::RandomBytes(10);
  short_enc.signature = crypto::testing::SignSHA256(Signer().private_pem, short_enc.body);
  auto cut = t::BuildPackage("1", archive::testing::MakeTarGz({File("f", "x")}).substr(0, 30), Signer());
  // Per-case checks. is matches an error anywhere in the chain, text compares the exact text, and
  // status requires a download error with the given HTTP status.
  auto is = [](const errs::Error& want) {
    return [want](const errs::Error& e) { EXPECT_THAT(e, IsError(want)); };
  };
  auto text = [](const std::string& want) {
    return [want](const errs::Error& e) { EXPECT_EQ(e.Text(), want); };
  };
  auto status = [](int code) {
    return [code](const errs::Error& e) {
      ASSERT_NE(e.As<DownloadError>(), nullptr) << e.Text();
      EXPECT_EQ(e.As<DownloadError>()->StatusCode, code);
    };
  };
  std::vector<Case> cases = {
      {"signature over the plain archive", over_plain, {}, is(crypto::VerificationError()),
       "signature verification failed"},
      {"signature cut at 1 MiB", oversized, {}, is(crypto::VerificationError()), "signature verification failed"},
      {"encrypted file of 10 bytes", short_enc, {}, is(errs::EndOfData()), ""},
      {"cut archive", cut, {}, is(errs::UnexpectedEndOfData()), "unpacking package failed"},
      {"missing signature", over_plain,
       [this] { server_->SetHandler(t::Routes({})); },
       status(404), "download failure"},
      {"missing package", over_plain,
       [&] {
         // Every route except the package file is served, so the signature arrives but the package
         // request gets 404.
         auto routes = t::PackageRoutes(over_plain);
         routes.erase(t::StagePath(over_plain.file_name));
         server_->SetHandler(t::Routes(routes));
       },
       status(404), "download failure"},
      {"decryption key of odd length", over_plain,
       [this] {
         // "abc" cannot be used as a key; only a non-empty error is required. The next case's 40
         // characters make a 20-byte key, as the expected "invalid AES key size 20" shows.
         std::ofstream(root_ + "/etc/secrets.yaml") << "EncryptionKey: \"abc\"\n";
         appConfig_.Reload();
       },
       [](const errs::Error& e) { EXPECT_FALSE(e.Text().empty()); }, ""},
      {"decryption key of 20 bytes", over_plain,
       [this] {
         std::ofstream(root_ + "/etc/secrets.yaml") << "EncryptionKey: \"" << std::string(40, 'a') << "\"\n";
         appConfig_.Reload();
       },
       text("invalid AES key size 20"), ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    Serve(c.pkg);
    if (c.prepare) c.prepare();
    // The sink persists across cases, so the record count is taken before the call, and the case
    // must add at least one record.
    auto before = c.record.empty() ? 0 : sink_->Records(c.record).size();
    auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {c.pkg.file_name, c.pkg.version});
    ASSERT_FALSE(dir);
    c.check(dir.error());
    if (!c.record.empty()) {
      EXPECT_GT(sink_->Records(c.record).size(), before) << c.record;
    }
    // Whichever task or step failed, no package directory may remain.
    EXPECT_THAT(PackageDirs(), IsEmpty());
    // The signature bytes never reach the log.
    EXPECT_THAT(sink_->Text(), ::testing::Not(HasSubstr(c.pkg.signature.substr(0, 64))));
    // Restores the valid encryption key, so a case that changed it cannot affect the following
    // ones.
    std::ofstream(root_ + "/etc/secrets.yaml") << "EncryptionKey: \"" << crypto::testing::Hex(aes_key_) << "\"\n";
    appConfig_.Reload();
  }
}

// Archives that try to write outside the package directory, or hold entries that are
// never unpacked, fail in the unpacker; nothing lands outside and no directory stays.
TEST_F(ServiceTest, HostilePackagesLeaveNothingBehind) {
  const std::string outside = root_ + "/outside";
  fs::create_directories(outside);
  struct Case {
    std::vector<archive::testing::TarEntry> entries;
    std::string error;
  };
  // Each archive must fail in the unpacker with its own text. The numbers in the entry-type texts
  // are the character codes of the type bytes shown: '1' is 49, '6' is 54, '7' is 55, and 'S' is
  // 83.
  std::vector<Case> cases = {
      {{File("../x", "x")}, "unsafe file name: ../x"},
      {{File("/etc/x", "x")}, "unsafe file name: /etc/x"},
      {{File("a/../../x", "x")}, "unsafe file name: a/../../x"},
      {{File("", "x")}, "unsafe file name: "},
      {{archive::testing::Symlink("d", outside), File("d/x", "x")}, "unsafe file name: d/x"},
      {{archive::testing::Symlink("l", outside + "/f"), File("l", "x")}, "unsafe file name: l"},
      {{archive::testing::TarEntry{.name = "h", .type = '1', .link = outside + "/f"}}, "unsupported entry type: 49"},
      {{archive::testing::TarEntry{.name = "p", .type = '6'}}, "unsupported entry type: 54"},
      // Read as regular files by the tar reader, but never unpacked.
      {{archive::testing::TarEntry{.name = "c", .type = '7', .data = "x"}}, "unsupported entry type: 55"},
      {{archive::testing::TarEntry{.name = "s", .type = 'S', .data = "x", .gnu = true, .sparseSize = 2ull << 30}},
       "unsupported entry type: 83"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto pkg = Package(c.entries, true);
    Serve(pkg);
    auto before = sink_->Records("unpacking package failed").size();
    auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().Text(), c.error);
    EXPECT_EQ(sink_->Records("unpacking package failed").size(), before + 1);
    EXPECT_THAT(PackageDirs(), IsEmpty());
    // A symlink to outside followed by a file through it must be refused by name, so the outside
    // directory stays empty and nothing appears at root_/x.
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(root_ + "/x"));
  }
}

// Until the signature is known, a package may unpack only so much: a gzip bomb and
// a file-count bomb stop at the configured limits (lowered here), the unpacker's
// error is the attempt's, and no package directory stays behind.
TEST_F(ServiceTest, PackagesPastTheUnpackingLimitsLeaveNothingBehind) {
  std::vector<archive::testing::TarEntry> many;
  // 200 empty files exceed the lowered limit of 100 entries. In the other case, 16 MiB of zeros
  // compress to little but exceed the 1 MiB size limit.
  for (int i = 0; i < 200; ++i) many.push_back(File("f" + std::to_string(i), ""));
  struct Case {
    std::string label;
    std::string archive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"gzip bomb", archive::testing::Gzip(archive::testing::MakeTar({File("zeros", std::string(16 << 20, '\0'))}), 9),
       "package exceeds the unpacking limit of 1048576 bytes"},
      {"file-count bomb", archive::testing::MakeTarGz(many), "package exceeds the unpacking limit of 100 entries"},
  };
  // secrets.yaml is rewritten whole, so it must again hold the encryption key along with the
  // lowered unpacking limits.
  std::ofstream(root_ + "/etc/secrets.yaml") << "EncryptionKey: \"" << crypto::testing::Hex(aes_key_) << "\"\n"
                                             << "Installer:\n    MaxUnpackedSize: 1048576\n    MaxEntries: 100\n";
  appConfig_.Reload();
  for (const Case& c : cases) {
    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(c.label + (encrypted ? ", encrypted" : ""));
      // Each bomb is tried both plain and encrypted, so the limits are shown to apply after
      // decryption as well.
      auto pkg = t::BuildPackage("1", c.archive, Signer(), encrypted ? std::span<const uint8_t>(aes_key_)
                                                                       : std::span<const uint8_t>());
      Serve(pkg);
      auto before = sink_->Records("unpacking package failed").size();
      auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().Text(), c.error);
      EXPECT_EQ(sink_->Records("unpacking package failed").size(), before + 1);
      EXPECT_THAT(PackageDirs(), IsEmpty());
    }
  }
}

TEST_F(ServiceTest, SetUserIDBitIsNotApplied) {
  // The archive asks for mode 04755 under umask 022. The file must end up 0755, with the
  // set-user-ID bit dropped.
  auto pkg = Package({File("tool", "#!/bin/sh\n", 04755)}, false);
  Serve(pkg);
  mode_t old = ::umask(022);
  auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
  ::umask(old);
  ASSERT_TRUE(dir) << dir.error().Text();
  struct stat st{};
  ASSERT_EQ(::stat((dir->path() + "/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(ServiceTest, ConnectionLostMidPackage) {
  auto pkg = Package({File("big", crypto::testing::RandomBytes(4 << 20))}, true);
  auto routes = t::PackageRoutes(pkg);
  // Cutting the connection halfway fails the feeder with a download error. Its closing action ends
  // both pipes, so the verifier and the unpacker each fail on a short stream and log one record,
  // yet the error returned is the feeder's.
  routes[t::StagePath(pkg.file_name)].cutAfter = pkg.body.size() / 2;
  server_->SetHandler(t::Routes(routes));
  auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
  ASSERT_FALSE(dir);
  EXPECT_THAT(PackageDirs(), IsEmpty());
  // The feeder's failure came first; the others failed on the shortened streams.
  EXPECT_THAT(dir, HasError(Not(IsError(crypto::VerificationError()))));
  EXPECT_THAT(sink_->Records("signature verification failed"), SizeIs(1));
  EXPECT_THAT(sink_->Records("unpacking package failed"), SizeIs(1));
}

// A stalled signature or package download fails the attempt with a download error
// that names the URL, and leaves nothing behind.
TEST_F(ServiceTest, StalledPackageDownloadsFailTheAttempt) {
  auto pkg = Package({File("big", crypto::testing::RandomBytes(4 << 20))}, true);
  struct Case {
    std::string name;
    std::string path;  // the stalled file
    size_t stallAfter;
  };
  // The signature stalls right after its headers, inside downloadFile. The package stalls after 1
  // MiB, inside the three-task pipeline. Either way the returned download error must name the
  // stalled path.
  const Case cases[] = {
      {"signature, after its headers", t::StagePath(pkg.file_name + ".sig"), 0},
      {"package, in the middle of its body", t::StagePath(pkg.file_name), 1 << 20},
  };
  HTTPClientOptions options = ClientOptions();
  options.stallTimeout = 1s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto routes = t::PackageRoutes(pkg);
    routes[c.path].stallAfter = c.stallAfter;
    server_->SetHandler(t::Routes(routes));
    auto before = sink_->Records("download failure").size();
    auto result = std::async(std::launch::async, [&] {
      return NewService({WithHTTPClient(options)})
          ->getPackage(orvane::ctx::Context::Background(), {pkg.file_name, pkg.version});
    });
    ASSERT_EQ(result.wait_for(kEventTimeout), std::future_status::ready);
    auto dir = result.get();
    ASSERT_FALSE(dir);
    const auto* download = dir.error().As<DownloadError>();
    ASSERT_NE(download, nullptr) << dir.error().Text();
    EXPECT_THAT(download->URL, HasSubstr(c.path));
    EXPECT_THAT(dir.error().Text(), HasSubstr("transfer stalled: no data for 1s"));
    auto failures = sink_->Records("download failure");
    // Exactly one new download failure record per case: the stalled transfer. The tasks that fail
    // afterwards must not add more.
    ASSERT_EQ(failures.size(), before + 1);
    EXPECT_THAT(failures.back(), HasSubstr("transfer stalled: no data for 1s"));
    EXPECT_THAT(PackageDirs(), IsEmpty());
  }
}

TEST_F(ServiceTest, CancelMidPackageEndsAtOnce) {
  auto pkg = Package({File("big", crypto::testing::RandomBytes(8 << 20))}, true);
  auto routes = t::PackageRoutes(pkg);
  // The package stalls after 1 MiB, and WaitStalled makes sure the pipeline is blocked there
  // before cancelling. The attempt must then end with the cancellation and leave no directory.
  routes[t::StagePath(pkg.file_name)].stallAfter = 1 << 20;
  server_->SetHandler(t::Routes(routes));
  auto s = NewService();
  auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
  auto result = std::async(std::launch::async, [&, c = c] {
    return s->getPackage(c, {pkg.file_name, pkg.version});
  });
  ASSERT_TRUE(server_->WaitStalled(1, kEventTimeout));
  cancel();
  ASSERT_EQ(result.wait_for(kEventTimeout), std::future_status::ready);
  auto dir = result.get();
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir, HasError(IsError(errs::Canceled())));
  EXPECT_THAT(PackageDirs(), IsEmpty());
}

TEST_F(ServiceTest, MissingTempDirIsReported) {
  // Without root_/tmp, the package directory cannot be created. getPackage fails before fetching
  // the signature, so the server sees no request.
  fs::remove_all(root_ + "/tmp");
  auto dir = NewService()->getPackage(orvane::ctx::Context::Background(), {"p.tar.gz", "1"});
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir, HasError(IsNotExistError()));
  EXPECT_THAT(sink_->Records("could not create temporary directory"), SizeIs(1));
  EXPECT_THAT(server_->requests(), IsEmpty());
}

// ---- Install ----

std::string InstallScript(const std::string& mark) {
  // The script writes its working directory and its $0 to the mark file, showing how it was
  // started.
  return "#!/bin/sh\necho installed from \"$(pwd)\" as \"$0\" > '" + mark + "'\n";
}

TEST_F(ServiceTest, InstallRunsTheInstallerAndCleansUp) {
  std::string mark = root_ + "/installed";
  auto pkg = Package({Dir("helpers/"), File("helpers/install", InstallScript(mark), 0755)}, true, "4.5.6");
  Serve(pkg);
  auto s = NewService();
  // Install fetches the index, gets the package and runs helpers/install. The expected mark shows
  // it ran inside the package directory under the relative name, while the command record names
  // the absolute path. The directory is gone afterwards.
  auto st = s->Install(orvane::ctx::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  // Run from the package directory by a name relative to it.
  EXPECT_THAT(ReadFile(mark), ::testing::MatchesRegex("installed from " + root_ + "/tmp/tarn[0-9]+ as helpers/install\n"));
  EXPECT_THAT(PackageDirs(), IsEmpty());
  auto finished = sink_->Records("finish command execution");
  ASSERT_THAT(finished, SizeIs(1));
  EXPECT_THAT(finished[0], ::testing::ContainsRegex(" name=" + root_ + "/tmp/tarn[0-9]+/helpers/install "));
  auto starting = sink_->Records("starting installation");
  ASSERT_THAT(starting, SizeIs(1));
  EXPECT_THAT(starting[0], HasSubstr("latestVersion=4.5.6"));
  EXPECT_THAT(starting[0], HasSubstr("level=INFO"));
  // The runner logs through the same logger.
  EXPECT_THAT(sink_->Records("start command execution"), SizeIs(1));
}

// The version is told once the index names it, before the package is fetched:
// a package that never arrives still leaves it told.
TEST_F(ServiceTest, InstallTellsTheVersionBeforeFetchingThePackage) {
  // Only the index route exists, so the package fetch fails after the version was reported. The
  // callback records how many requests the server had seen at that moment.
  server_->SetHandler(t::Routes({{t::StagePath("current.json"), {.body = t::IndexJSON("tarn-4.5.6.tar.gz", "4.5.6")}}}));
  std::vector<std::string> told;
  std::vector<size_t> requestsWhenTold;
  auto s = NewService({WithInstallingVersion([&](const std::string& v) {
    told.push_back(v);
    requestsWhenTold.push_back(server_->requests().size());
  })});
  EXPECT_FALSE(s->Install(orvane::ctx::Context::Background()));
  EXPECT_THAT(told, ::testing::ElementsAre("4.5.6"));
  EXPECT_THAT(requestsWhenTold, ::testing::ElementsAre(1u)) << "only the index was fetched then";
  EXPECT_GT(server_->requests().size(), 1u);
}

TEST_F(ServiceTest, FailingInstallerGivesItsExitError) {
  auto pkg = Package({Dir("helpers/"), File("helpers/install", "#!/bin/sh\necho broken >&2\nexit 3\n", 0755)}, false);
  Serve(pkg);
  // No logger and no runner factory: the runner saves error output into LogDir.
  std::string port = std::to_string(server_->port());
  // The installer exits with code 3. Install must return an ExitError carrying that code and a
  // stderr file under root_/log containing the script's output.
  auto s = newService({WithDownloadHost(Host()),
                       WithHTTPClient({.caFile = root_ + "/ca.pem", .resolve = {"download.test:" + port + ":127.0.0.1"}}),
                       WithSigningKey(Signer().public_pem)});
  auto st = s->Install(orvane::ctx::Context::Background());
  ASSERT_FALSE(st);
  const auto* exit = st.error().As<orvane::commander::ExitError>();
  ASSERT_NE(exit, nullptr) << st.error().Text();
  EXPECT_EQ(exit->ExitCode, 3);
  ASSERT_FALSE(exit->StderrFile.empty());
  EXPECT_EQ(fs::path(exit->StderrFile).parent_path(), fs::path(root_) / "log");
  EXPECT_THAT(ReadFile(exit->StderrFile), HasSubstr("broken"));
  EXPECT_THAT(PackageDirs(), IsEmpty());
}

TEST_F(ServiceTest, MissingInstallerIsAStartError) {
  auto pkg = Package({File("README", "no helpers here")}, true);
  Serve(pkg);
  // Without helpers/install, the program cannot start. That failure is not an ExitError, and it is
  // logged as "start process".
  auto st = NewService()->Install(orvane::ctx::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st, HasError(Not(IsErrorWith<orvane::commander::ExitError>())));
  EXPECT_THAT(sink_->Records("start process"), SizeIs(1));
  EXPECT_THAT(PackageDirs(), IsEmpty());
}

// A runner factory that cannot allocate the runner.
class OutOfMemoryFactory : public orvane::commander::Factory {
 public:
  // Throws from NewCommander, which install() calls after the package directory exists.
  std::unique_ptr<orvane::commander::Commander> NewCommander(std::string, std::vector<std::string>) const override {
    throw std::bad_alloc();
  }
};

// Running out of memory inside an attempt is that attempt's error: it is logged and
// returned, and the package directory is removed as after any failure.
TEST_F(ServiceTest, RunningOutOfMemoryFailsTheAttempt) {
  Serve(Package({Dir("helpers/"), File("helpers/install", "#!/bin/sh\n", 0755)}, false));
  // The bad_alloc escapes install() and is caught in Install, logged as "installation failed" and
  // returned. The PackageDir is still destroyed as the stack unwinds.
  auto s = NewService({WithCommanderFactory(std::make_shared<OutOfMemoryFactory>())});
  auto st = s->Install(orvane::ctx::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_THAT(st, HasError(IsError(errs::OutOfMemory())));
  auto records = sink_->Records("installation failed");
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_THAT(records[0], HasSubstr("error=\"out of memory\""));
  EXPECT_THAT(PackageDirs(), IsEmpty());
}

TEST_F(ServiceTest, InstallCancelledWhileWaitingForTheNetwork) {
  // Every index request gets 502, so Install stays in the retry loop. Cancelling ends it with the
  // cancellation, and no request other than the index was ever sent.
  server_->SetHandler([](const t::Request&) { return t::Response{.status = 502}; });
  auto s = NewService();
  auto [c, cancel] = orvane::ctx::WithCancel(orvane::ctx::Context::Background());
  auto result = std::async(std::launch::async, [&, c = c] { return s->Install(c); });
  ASSERT_TRUE(server_->WaitRequests("/tarn/linux/amd64/current.json", 1, kEventTimeout));
  cancel();
  ASSERT_EQ(result.wait_for(kEventTimeout), std::future_status::ready);
  auto st = result.get();
  ASSERT_FALSE(st);
  EXPECT_THAT(st, HasError(IsError(errs::Canceled())));
  for (const auto& r : server_->requests()) EXPECT_EQ(r.path, "/tarn/linux/amd64/current.json");
}

TEST_F(ServiceTest, InstallerFromTheExportedConstructor) {
  std::string mark = root_ + "/installed";
  Serve(Package({Dir("helpers/"), File("helpers/install", InstallScript(mark), 0755)}, false));
  std::string port = std::to_string(server_->port());
  // NewInstaller is given the same settings the fixture's service would use, and the resulting
  // Installer must run the package's installer, which writes the mark file.
  std::unique_ptr<Installer> installer =
      NewInstaller({WithLogger(logger_), WithDownloadHost(Host()),
                    WithHTTPClient({.caFile = root_ + "/ca.pem", .resolve = {"download.test:" + port + ":127.0.0.1"}}),
                    WithSigningKey(Signer().public_pem)});
  auto st = installer->Install(orvane::ctx::Context::Background());
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(fs::exists(mark));
}

}  // namespace
}  // namespace tarn::services::selfupdate
