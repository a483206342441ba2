// Serves the files of one directory over HTTPS on loopback, in the download host's
// layout (/tarn/linux/amd64/<name>), for benchmarks and manual runs.
//
//   https_file_server DIR CA_FILE [PORT [ADDRESS [NAME...]]]
//
// Listens on ADDRESS (default 127.0.0.1) and PORT (default: any free one). Writes
// the certificate authority that signed the server's certificate to CA_FILE; the
// certificate is valid for the NAMEs (default download.test, its stage variants,
// localhost and 127.0.0.1). Prints the port, and serves until SIGTERM or SIGINT.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "internal/pkg/services/selfupdate/testing/https_server.h"

namespace t = tarn::services::selfupdate::testing;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: https_file_server DIR CA_FILE [PORT [ADDRESS [NAME...]]]\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const int port = argc > 3 ? std::stoi(argv[3]) : 0;
  const std::string address = argc > 4 ? argv[4] : "127.0.0.1";
  const std::vector<std::string> names(argv + std::min(argc, 5), argv + argc);

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  t::TestCA ca = names.empty() ? t::TestCA::New() : t::TestCA::New(names);
  ca.WriteCAFile(argv[2]);
  t::HTTPSServer server(
      ca,
      [&](const t::Request& r) {
        const std::string prefix = "/tarn/linux/amd64/";
        std::string name = r.path.starts_with(prefix) ? r.path.substr(prefix.size()) : "";
        if (name.empty() || name.find('/') != std::string::npos || name == "..") {
          return t::Response{.status = 404};
        }
        std::filesystem::path file = dir / name;
        if (!std::filesystem::is_regular_file(file)) return t::Response{.status = 404};
        return t::Response{.file = file.string()};
      },
      address, port);
  std::cout << server.port() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
