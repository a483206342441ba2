// The supervision loop and the daemon process runner.
#pragma once

#include <string>

#include "cmd/runtarn/launcher.h"
#include "orvane-common/ctx/ctx.h"

namespace runtarn {

// Runs install/run passes until rootContext ends; 0 when daemonOK is true at the end, else 1.
int mainLoop(const orvane::ctx::Context& rootContext, const RunOptions& opts);
// Installs the newest package with a fresh self-update service.
bool installDaemon(const orvane::ctx::Context& rootContext);

// How one run of the daemon ended, for the supervision loop.
enum class RunResult {
  kStoppedCleanly,  // the child ended with 0 after the launcher asked it to stop
  kFailure,         // it failed to start, ended on its own, or ended badly
  kOverlayFailed,   // the process image could not be replaced
};

// Runs the daemon once.
RunResult runDaemon(const orvane::ctx::Context& rootContext, const RunOptions& opts);

struct Executable {
  std::string path;
  std::string name;
};
Executable daemonExecutable();
Executable superExecutable();
bool haveDaemonExecutable();
bool haveSuperExecutable();

}  // namespace runtarn
