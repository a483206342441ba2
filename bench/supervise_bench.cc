// Runs the launcher's daemon runner against a private directory tree, for
// measuring its output capture rate (bench/capture.sh; the idle launcher is
// measured on the real binary by bench/idle.sh).
//
//   supervise_bench capture <root> <bytes>  run the daemon once; it writes <bytes> to stdout
//   supervise_bench lines <bytes>           write <bytes> of 180-byte lines to stdout
//
// <root> holds bin/ (the daemon), log/ (its captured output and the launcher's
// log) and var/. Started as "tarnsuper" (a link to this program) it writes the
// number of bytes named by SUPERVISE_BENCH_BYTES.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/runtarn/entry.h"
#include "cmd/runtarn/launcher.h"
#include "internal/pkg/env/env.h"
#include "orvane-common/backoff/backoff.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/rotfile/rotfile.h"
#include "orvane-common/slog/slog.h"
#include "orvane-common/sys/sys.h"

namespace {

namespace ctx = orvane::ctx;
namespace env = tarn::env;
using namespace std::chrono_literals;

constexpr const char* kBytesVariable = "SUPERVISE_BENCH_BYTES";

class BenchEnv : public env::DefaultEnvironment {
 public:
  explicit BenchEnv(std::string root) : root_(std::move(root)) {}
  std::string Path(env::Path key) const override {
    if (key == env::kInternalBinDir) return root_ + "/bin";
    if (key == env::kLogDir) return root_ + "/log";
    if (key == env::kVarStateDir) return root_ + "/var";
    return DefaultEnvironment::Path(key);
  }

 private:
  std::string root_;
};

int writeLines(long long bytes) {
  // One write carries many whole lines, like a buffered logger's flush.
  std::string line(179, 'x');
  line += '\n';
  std::string chunk;
  while (chunk.size() + line.size() <= 64 * 1024) chunk += line;
  while (bytes > 0) {
    size_t n = static_cast<size_t>(std::min<long long>(bytes, static_cast<long long>(chunk.size())));
    if (!orvane::sys::WriteAll(STDOUT_FILENO, std::string_view(chunk).substr(0, n))) return 1;
    bytes -= static_cast<long long>(n);
  }
  return 0;
}

// The launcher as its entry builds it, logging into <root>/log, with the daemon
// believed installed.
runtarn::Launcher setUpLauncher(const std::string& root, ctx::Context rootCtx, ctx::CancelFunc cancel) {
  static BenchEnv benchEnv(root);
  env::SetEnv(benchEnv);
  auto log = std::make_shared<orvane::rotfile::Writer>(
      orvane::rotfile::Options{.fileName = root + "/log/runtarn.log", .maxSize = 10 << 20, .backups = 3});
  return runtarn::Launcher({
      .logger = orvane::slog::NewTextLogger(log, orvane::slog::kDebug),
      .logCloser = log,
      .restartPolicy = orvane::backoff::NewPolicy({5s, 10s, 30s, std::chrono::minutes(1), std::chrono::minutes(3),
                                                   std::chrono::minutes(6), std::chrono::minutes(10)},
                                                  0.1),
      .installers = runtarn::newSelfUpdateInstaller,
      .stopTimeout = 90s,
      .serviceManager = {},
      .rootContext = std::move(rootCtx),
      .rootCancel = std::move(cancel),
  });
}

void blockTerm() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &term, nullptr);
}

int capture(const std::string& root, const char* bytes) {
  blockTerm();
  ::setenv(kBytesVariable, bytes, 1);
  auto [rootCtx, cancel] = ctx::WithCancel(ctx::Context::Background());
  const runtarn::Launcher launcher = setUpLauncher(root, rootCtx, cancel);
  auto start = std::chrono::steady_clock::now();
  runtarn::RunResult result = launcher.runDaemon({});
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f\n", took.count());
  // The child ends by itself, which the runner counts as a failure: the expected result.
  return result == runtarn::RunResult::kFailure ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = argc > 0 ? orvane::sys::BaseName(argv[0]) : "";
  if (self == "tarnsuper") {
    const char* bytes = std::getenv(kBytesVariable);
    return writeLines(bytes ? std::atoll(bytes) : 0);
  }
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "lines" && argc == 3) return writeLines(std::atoll(argv[2]));
  if (mode == "capture" && argc == 4) return capture(argv[2], argv[3]);
  std::fprintf(stderr, "usage: %s capture ROOT BYTES | lines BYTES\n", argv[0]);
  return 2;
}
