/*
 * Test support for the self-update service. It provides a mutex-guarded in-memory log sink whose
 * text can be split into lines and filtered by message. It also provides a fixture that, for each
 * test, makes a temporary root holding a random encryption key and a CA file, starts an HTTPS
 * server, and builds services pointed at that server. SetUp must run before Host, ClientOptions,
 * NewService or Serve, since they read the server port and root path. The signing key and CA are
 * static and shared across the suite.
 */
#include "internal/pkg/services/selfupdate/service_test_support.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/runtime.h"

namespace tarn::services::selfupdate {

namespace fs = std::filesystem;
namespace t = testing;

orvane::errs::Status LogSink::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  text_.append(data);
  return {};
}

std::string LogSink::Text() const {
  std::lock_guard lock(mu_);
  return text_;
}

std::vector<std::string> LogSink::Lines() const {
  std::vector<std::string> lines;
  std::string text = Text();
  size_t i = 0;
  while (i < text.size()) {
    // Splitting on newline yields "a\nb\n" → ["a","b"], because the loop stops once i reaches the
    // size; "a\n\nb" keeps an empty middle line.
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    lines.push_back(text.substr(i, j - i));
    i = j + 1;
  }
  return lines;
}

std::vector<std::string> LogSink::Records(std::string_view msg) const {
  std::string bare = "msg=" + std::string(msg) + " ";
  std::string quoted = "msg=\"" + std::string(msg) + "\" ";
  std::vector<std::string> out;
  for (const std::string& l : Lines()) {
    // The trailing space stops "msg=start" from matching "msg=started". Appending a space to the
    // line lets a message at the end of the line still match.
    if ((l + " ").find(bare) != std::string::npos || (l + " ").find(quoted) != std::string::npos) {
      out.push_back(l);
    }
  }
  return out;
}

t::RootedEnvironment& TestEnvironment() {
  // The environment slot keeps a pointer, so the object lives for the whole process.
  static t::RootedEnvironment e;
  return e;
}

const crypto::testing::KeyPair& ServiceTest::Signer() {
  static const crypto::testing::KeyPair k = crypto::testing::NewRSAKey(2048);
  return k;
}

const t::TestCA& ServiceTest::CA() {
  static const t::TestCA ca = t::TestCA::New();
  return ca;
}

void ServiceTest::SetUpTestSuite() {
  // Forces the static key and CA to be created before any test body runs.
  Signer();
  CA();
}

void ServiceTest::SetUp() {
  std::string tmpl = (fs::temp_directory_path() / "selfupdate-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  root_ = tmpl;
  for (const char* d : {"log", "tmp", "etc", "state"}) fs::create_directories(root_ + "/" + d);
  std::string key = crypto::testing::RandomBytes(32);
  aes_key_.assign(key.begin(), key.end());
  // Writes the hex form of the same 32 random bytes that Package uses when encrypting.
  std::ofstream(root_ + "/etc/secrets.yaml") << "EncryptionKey: \"" << crypto::testing::Hex(aes_key_) << "\"\n";
  CA().WriteCAFile(root_ + "/ca.pem");

  // The shared environment is re-rooted to this test's directory before environment_ takes it.
  TestEnvironment().root = root_;
  environment_.emplace(TestEnvironment());

  sink_ = std::make_shared<LogSink>();
  logger_ = orvane::slog::NewTextLogger(sink_, orvane::slog::kTrace);
  server_ = std::make_unique<t::HTTPSServer>(CA(), t::Routes({}));
}

void ServiceTest::TearDown() {
  server_->Stop();
  fs::remove_all(root_);
}

std::string ServiceTest::Host() const { return "download.test:" + std::to_string(server_->port()); }

HTTPClientOptions ServiceTest::ClientOptions() const {
  std::string port = std::to_string(server_->port());
  // Maps both test hostnames to loopback on the server's port, so the client reaches the local
  // server and checks it against the test CA.
  return {.caFile = root_ + "/ca.pem",
          .resolve = {"download.test:" + port + ":127.0.0.1", "dev.download.test:" + port + ":127.0.0.1"}};
}

std::unique_ptr<serviceImpl> ServiceTest::NewService(std::vector<Option> extra) {
  std::vector<Option> options = {
      WithLogger(logger_),
      WithDownloadHost(Host()),
      WithHTTPClient(ClientOptions()),
      WithSigningKey(Signer().public_pem),
  };
  // Extra options are appended after the defaults.
  options.insert(options.end(), extra.begin(), extra.end());
  return newService(options);
}

void ServiceTest::Serve(const t::BuiltPackage& pkg) { server_->SetHandler(t::Routes(t::PackageRoutes(pkg))); }

t::BuiltPackage ServiceTest::Package(const std::vector<archive::testing::TarEntry>& entries, bool encrypted,
                                     const std::string& version) {
  return t::BuildPackage(version, archive::testing::MakeTarGz(entries), Signer(),
                         encrypted ? std::span<const uint8_t>(aes_key_) : std::span<const uint8_t>());
}

std::vector<std::string> ServiceTest::PackageDirs() const {
  std::vector<std::string> dirs;
  // Lists each entry directly under tmp, in unspecified iteration order.
  for (const auto& e : fs::directory_iterator(root_ + "/tmp")) dirs.push_back(e.path().string());
  return dirs;
}

}  // namespace tarn::services::selfupdate
