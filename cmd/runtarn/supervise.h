// The supervision loop and the daemon process runner.
#pragma once

#include <string>

#include "cmd/runtarn/launcher.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/notify/notify.h"

namespace runtarn {

// Runs install/run passes until rootContext ends; 0 when daemonOK is true at the end, else 1.
// Each phase (pausing, installing, running) is told to the service manager.
int mainLoop(const orvane::ctx::Context& rootContext, const RunOptions& opts,
             const orvane::notify::Notifier& notifier);
// Installs the newest package with a fresh self-update service.
bool installDaemon(const orvane::ctx::Context& rootContext, const orvane::notify::Notifier& notifier);

// How one run of the daemon ended, for the supervision loop.
enum class RunResult {
  kStoppedCleanly,  // the child ended with 0 after the launcher asked it to stop
  kFailure,         // it failed to start, ended on its own, or ended badly
  kOverlayFailed,   // the process image could not be replaced
};

// Runs the daemon once.
RunResult runDaemon(const orvane::ctx::Context& rootContext, const RunOptions& opts,
                    const orvane::notify::Notifier& notifier);

struct Executable {
  std::string path;
  std::string name;
};
Executable daemonExecutable();
Executable superExecutable();
bool haveDaemonExecutable();
bool haveSuperExecutable();

}  // namespace runtarn
