// The build's download host served on a sandbox's loopback over HTTPS, with a
// test CA that the sandbox's trust store holds.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/pkg/services/selfupdate/testing/https_server.h"
#include "internal/pkg/services/selfupdate/testing/package.h"
#include "tests/sandbox/sandbox.h"

namespace tarn::testing {

namespace pkg = tarn::services::selfupdate::testing;

struct HostPort {
  std::string host;
  int port = 443;
};

// RUNTARN_DOWNLOAD_HOST, the host the built runtarn fetches from.
inline HostPort DownloadHost() {
  HostPort at{RUNTARN_DOWNLOAD_HOST};
  if (size_t colon = at.host.rfind(':'); colon != std::string::npos) {
    at.port = std::stoi(at.host.substr(colon + 1));
    at.host.resize(colon);
  }
  return at;
}

// Names the sandbox's loopback as the download host; false (and a test failure) when it could not.
inline bool ResolveDownloadHostHere(Sandbox& sb) {
  return sb.WriteFile("/etc/hosts", "127.0.0.1 localhost " + DownloadHost().host + "\n");
}

// Serves `routes` as RUNTARN_DOWNLOAD_HOST inside `sb`; null (and a test
// failure) when it could not.
inline std::unique_ptr<pkg::HTTPSServer> ServeDownloadHost(Sandbox& sb, std::map<std::string, pkg::Response> routes) {
  const auto [host, port] = DownloadHost();
  const pkg::TestCA ca = pkg::TestCA::New({host});
  // WriteFile reports its own failure.
  if (!ResolveDownloadHostHere(sb) || !sb.WriteFile("/etc/ssl/certs/ca-certificates.crt", ca.caPem)) {
    return nullptr;
  }
  auto server = sb.RunInNetwork(
      [&] { return std::make_unique<pkg::HTTPSServer>(ca, pkg::Routes(std::move(routes)), "127.0.0.1", port); });
  EXPECT_NE(server, nullptr);
  return server;
}

}  // namespace tarn::testing
