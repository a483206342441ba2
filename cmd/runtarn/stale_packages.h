// Package directories that launchers killed in the middle of an installation
// (out of memory, kill -9, a power cut) left behind in the temporary directory.
#pragma once

#include <string>

#include "orvane-common/slog/slog.h"

namespace runtarn {

// Removes from `tempDir` the package directories of earlier runs: directories
// named "tarn" and digits, of this user, with mode 0700. Anything else of such
// a name stays. Call it only while the single-instance claim is held, so that no
// installation or update can be using one. Failures are warnings; a `tempDir`
// that cannot be resolved safely (orvane::sys::ResolveDir) or read is left as it
// is. Everything is reported on `logger`.
void removeStalePackageDirs(const orvane::slog::Logger& logger, const std::string& tempDir);

}  // namespace runtarn
