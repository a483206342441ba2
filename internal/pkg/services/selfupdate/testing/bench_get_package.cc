// Times one streaming package pass (download, verify, decrypt, unpack) against a
// download host and reports the memory it took.
//
//   bench_get_package --root DIR --host HOST:PORT --ca CA_FILE --key PUBLIC_PEM
//                     --file PACKAGE_NAME [--repeat N]
//
// DIR/etc/secrets.yaml holds the decryption key, DIR/tmp receives the package
// directories. HOST resolves to 127.0.0.1.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "internal/pkg/env/env.h"
#include "internal/pkg/services/selfupdate/factory.h"
#include "internal/pkg/services/selfupdate/service_impl.h"
#include "internal/pkg/services/selfupdate/testing/environment.h"

namespace fs = std::filesystem;
namespace su = tarn::services::selfupdate;

namespace {

// A field of /proc/self/status in KiB.
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

uintmax_t TreeBytes(const fs::path& dir) {
  uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--repeat", "1"}};
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* required : {"--root", "--host", "--ca", "--key", "--file"}) {
    if (!args.contains(required)) {
      std::cerr << "missing " << required << "\n";
      return 2;
    }
  }
  static su::testing::RootedEnvironment environment;
  environment.root = args["--root"];
  tarn::env::SetEnv(environment);

  std::ifstream key_file(args["--key"]);
  std::stringstream key;
  key << key_file.rdbuf();
  const std::string host = args["--host"];
  auto service = su::newService({
      su::WithDownloadHost(host),
      su::WithHTTPClient({.caFile = args["--ca"], .resolve = {host + ":127.0.0.1"}}),
      su::WithSigningKey(key.str()),
  });
  const su::packageInfo info{args["--file"], "bench"};

  const long idle = StatusKiB("VmRSS");
  const int repeat = std::stoi(args["--repeat"]);
  for (int i = 0; i < repeat; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto dir = service->getPackage(orvane::ctx::Context::Background(), info);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!dir) {
      std::cerr << "getPackage: " << dir.error().Text() << "\n";
      return 1;
    }
    // The directory goes when `dir` does.
    uintmax_t bytes = TreeBytes(dir->path());
    std::printf("getPackage seconds=%.3f unpacked_mib=%.1f mib_per_s=%.1f idle_rss_kib=%ld peak_rss_kib=%ld\n",
                seconds, bytes / 1048576.0, bytes / 1048576.0 / seconds, idle, StatusKiB("VmHWM"));
  }
  return 0;
}
