// Process-wide state of the launcher and the reporting functions every part of
// the launcher uses. The state is created once by the entry and lives until exit.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "cmd/runtarn/counter.h"
#include "orvane-common/backoff/backoff.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/slog/slog.h"

namespace orvane::rotfile {
class Writer;
}

namespace runtarn {

struct RunOptions {
  bool overlay = false;
  bool privilegeSeparation = true;
};

// Installs the newest daemon package; true when the installation succeeded.
using Installer = std::function<bool(const orvane::ctx::Context&)>;

struct State {
  orvane::slog::Logger logger;
  // Closes the launcher's log file; null when logging fell back to standard error.
  std::shared_ptr<orvane::rotfile::Writer> logCloser;
  orvane::backoff::Policy restartPolicy;
  counter failureCounter;
  bool daemonOK = false;
  orvane::ctx::Context rootContext = orvane::ctx::Context::Background();
  orvane::ctx::CancelFunc rootCancel = [] {};
  RunOptions runOptions;
  // The installation step of the supervision loop; tests replace it.
  Installer installer;
  // Standard error is read by the journal: each line there starts with its priority.
  bool stderrIsJournal = false;
};

// The one process-wide launcher state.
State& state();

// Logs at error level on the process logger and writes "Error: <msg>\n" to stderr.
void logPrintError(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs = {});
// Logs at warn level on the process logger and writes "Warning: <msg>\n" to stderr.
void logPrintWarning(std::string_view msg, std::initializer_list<orvane::slog::Attr> attrs = {});

}  // namespace runtarn
