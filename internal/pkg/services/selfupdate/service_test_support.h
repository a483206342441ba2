// Fixture of the service tests: a private file-system layout as the current
// environment, a configuration with a known decryption key, a real HTTPS download
// host on loopback and a logger whose records the tests read.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/pkg/archive/testing/tarball.h"
#include "internal/pkg/crypto/testing/keys.h"
#include "internal/pkg/config/config_testing.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/env/env_testing.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "internal/pkg/services/selfupdate/service_impl.h"
#include "internal/pkg/services/selfupdate/testing/environment.h"
#include "internal/pkg/services/selfupdate/testing/https_server.h"
#include "internal/pkg/services/selfupdate/testing/package.h"

namespace tarn::services::selfupdate {

// Collects formatted log lines.
class LogSink : public orvane::sys::Writer {
 public:
  orvane::errs::Status Write(std::string_view data) override;
  std::vector<std::string> Lines() const;
  // Lines whose message is exactly `msg`.
  std::vector<std::string> Records(std::string_view msg) const;
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // The client options that reach the test server and trust its authority.
  HTTPClientOptions ClientOptions() const;
  // A service talking to the test server, verifying with the test signer.
  std::unique_ptr<serviceImpl> NewService(std::vector<Option> extra = {});
  // Serves `pkg` with its index and signature.
  void Serve(const testing::BuiltPackage& pkg);
  testing::BuiltPackage Package(const std::vector<archive::testing::TarEntry>& entries, bool encrypted,
                                const std::string& version = "1.2.3");
  // Entries of the package directories currently in TempDir.
  std::vector<std::string> PackageDirs() const;
  std::string Host() const;

  static const crypto::testing::KeyPair& Signer();
  static const testing::TestCA& CA();

  std::string root_;
  std::vector<uint8_t> aes_key_;
  std::shared_ptr<LogSink> sink_;
  orvane::slog::Logger logger_;
  std::unique_ptr<testing::HTTPSServer> server_;
  // The process-wide singletons, each test's own.
  std::optional<env::testing::ScopedEnvironment> environment_;
  config::testing::ScopedAppConfig appConfig_;
  config::testing::ScopedRuntimeConfig runtime_;
};

}  // namespace tarn::services::selfupdate
