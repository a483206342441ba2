// runtarn: the launcher and supervisor of the tarn daemon.
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/runtarn/entry.h"
#include "cmd/runtarn/launcher.h"
#include "internal/pkg/config/app.h"
#include "internal/pkg/env/platforms.h"
#include "orvane-common/notify/notify.h"
#include "orvane-common/sys/sys.h"

int main(int argc, char** argv) {
  // Before anything else may start a thread: each thread inherits the signal mask.
  runtarn::setUpProcess();

  // The explicit start-up list, in order; nothing of it runs in static constructors.
  if (auto detected = tarn::env::DetectPlatform(); !detected) {
    (void)orvane::sys::WriteAll(STDERR_FILENO, detected.error().Text() + "\n");
    return 1;
  }
  tarn::config::SetProgramName(runtarn::programName());

  const char* notifySocket = std::getenv(std::string(orvane::notify::kSocketVariable).c_str());
  const runtarn::Launcher launcher =
      runtarn::initialize(notifySocket ? std::optional<std::string_view>(notifySocket) : std::nullopt);
  const int status = launcher.main2(std::vector<std::string>(argv, argv + argc));
  launcher.closeLog();
  return status;
}
