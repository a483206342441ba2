// The daemon's executables; the runner itself is Launcher::runDaemon (runner.cc).
#pragma once

#include <string>

namespace runtarn {

struct Executable {
  std::string path;
  std::string name;
};
// InternalBinDir/tarn and InternalBinDir/tarnsuper.
Executable daemonExecutable();
Executable superExecutable();
// Whether each is a regular file (links followed) with the owner-execute bit.
bool haveDaemonExecutable();
bool haveSuperExecutable();

}  // namespace runtarn
