// Runs one external program per Commander: feeds its input, forwards its
// output, waits for it and reports how it ended, as log records and as an
// error value. A failed program's error output is saved into the log directory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/loggr/loggr.h"
#include "orvane-common/slog/slog.h"
#include "orvane-common/sys/sys.h"

namespace orvane::commander {

// A program reached through an open directory instead of by its name.
struct ProgramInDir {
  int dirFd = -1;    // borrowed for the start; also the program's working directory
  std::string path;  // relative to it; also the program's argv[0]
};

// How to run the program. Readers and writers are borrowed for the run and are
// called from the runner's copy threads, Stdout and Stderr possibly at once.
//
// Whatever the options, every program leads a process group of its own, is
// killed (SIGKILL) when the thread that started it ends, and never sees
// NOTIFY_SOCKET: the service manager's socket is the launcher's alone.
struct Options {
  bool Detached = false;  // kept for callers: every program leads a process group of its own
  std::optional<std::vector<std::string>> Env;  // the complete environment; none inherits ours
  std::vector<int> ExpectedExitCodes;  // codes that are not logged as errors (-1: a signal)
  sys::Writer* Stderr = nullptr;  // none: the runner captures it and saves it on failure
  sys::Reader* Stdin = nullptr;   // none: the null device
  sys::Writer* Stdout = nullptr;  // none: the null device
  // Start this instead of looking the commander's name up; the name stays what
  // the records show.
  std::optional<ProgramInDir> Program;
};

// A program that ended with a non-zero status or by a signal: "run error: <Err>".
class ExitError : public errs::Node {
 public:
  ExitError(errs::Error err, int exitCode, std::string stderrFile)
      : Node("run error: " + err.Text(), err),
        Err(std::move(err)),
        ExitCode(exitCode),
        StderrFile(std::move(stderrFile)) {}

  const errs::Error Err;         // the process-exit error ("exit status 3", "signal: killed")
  const int ExitCode;            // -1 when a signal ended the program
  const std::string StderrFile;  // the saved error output, or empty
};

errs::Error NewExitError(errs::Error err, int exitCode, std::string stderrFile);

// Runs its program at most once; every later call answers "command already started".
// Feeding Stdin into a program that stopped reading fails with EPIPE and is only
// logged, provided the host handles SIGPIPE (the launcher installs a do-nothing
// handler); a host that leaves SIGPIPE at its default would be killed instead.
class Commander {
 public:
  virtual ~Commander() = default;
  // Runs to the end with the given streams (none: null device, or captured for stderr).
  [[nodiscard]] virtual errs::Status Run(const ctx::Context& c, sys::Reader* in, sys::Writer* out,
                                         sys::Writer* err_out,
                                         std::vector<int> expectedExitCodes = {}) = 0;
  // Runs to the end. If `c` ends first, the program's process group gets
  // SIGTERM, and SIGKILL a few seconds later, when the runner also stops
  // waiting for the end of output that a descendant may still hold; the
  // context's error is returned. `options` may be null.
  [[nodiscard]] virtual errs::Status RunWithOptions(const ctx::Context& c,
                                                    const Options* options) = 0;
  // Starts the program in its own process group with its error output on the
  // null device, and lets it live on, but only as long as the calling thread:
  // call it from a thread that lives as long as the program should. It is
  // reaped in the background when it ends, so a long-running host collects no zombies.
  [[nodiscard]] virtual errs::Status Start(const ctx::Context& c) = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // A commander for `name` (a path, or a name looked up in our own PATH).
  virtual std::unique_ptr<Commander> NewCommander(std::string name,
                                                  std::vector<std::string> args = {}) const = 0;
};

struct FactorySettings {
  std::string logDir;
  loggr::LoggerPtr logger;
};
using FactoryOption = std::function<void(FactorySettings&)>;

// Where the error output of failed programs is saved.
FactoryOption WithLogDirectory(std::string dir);
FactoryOption WithStructuredLogger(slog::Logger logger);

// Applies the options in order; without a logger, commanders log nowhere.
std::shared_ptr<const Factory> NewFactory(const std::vector<FactoryOption>& options = {});

}  // namespace orvane::commander
