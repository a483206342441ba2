// Child processes: spawning with a clean signal state, waiting and signalling
// through a pidfd (or a safe fallback on old kernels), raw wait statuses, and
// replacing the process image.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"

namespace orvane::proc {

// What to start. A standard stream given as -1 is connected to the null device.
// Descriptors are borrowed: the caller keeps and closes them after Spawn.
struct SpawnOptions {
  std::string path;                 // program path, or a bare name when searchPath is set
  // With a relative `path`: the directory it is found in, which also becomes the
  // child's working directory (borrowed; -1: ours). The program is looked up
  // only after the change, so a script's interpreter opens it by the same
  // relative name and nothing depends on the directory's name.
  int dirFd = -1;
  std::vector<std::string> argv;    // argv[0] included
  std::optional<std::vector<std::string>> env;  // the complete environment; none inherits ours
  int stdinFd = -1;
  int stdoutFd = -1;
  int stderrFd = -1;
  bool newProcessGroup = false;  // the child leads a group whose id is its pid
  bool searchPath = false;       // a name without '/' is looked up in our own PATH
  // Sent to the child when the thread that called Spawn ends (0: none). It
  // follows that thread, not the process: spawn from a thread that lives as
  // long as the child. A child whose parent is already gone does not run.
  int parentDeathSignal = 0;
};

class State;

// A started child. It is reaped exactly once, by Wait/TryReap, by the
// background reaper after Detach, or when an unreaped handle is destroyed
// (which first kills the child with SIGKILL, so a handle dropped on an error
// path never leaves a runaway program or a zombie behind).
//
// pid(), WaitFd(), Signal(), Wait() and TryReap() may be called from several
// threads at once; moving, Detach and destruction may not overlap other calls.
class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  bool valid() const { return state_ != nullptr; }
  pid_t pid() const;

  // Sends `sig`. Fails with ProcessFinished() once the child has exited (reaped
  // or not), so a recycled pid is never signalled.
  errs::Status Signal(int sig) const;

  // Sends `sig` to the process group the child leads (newProcessGroup), its
  // descendants that stayed in the group included, also after the child itself
  // has exited. Fails with ProcessFinished() once the child is reaped: until
  // then its pid, and so the group's id, cannot pass to anyone else.
  errs::Status SignalGroup(int sig) const;

  // Becomes readable once the child has exited and stays so; poll it beside a context.
  int WaitFd() const;

  // Blocks until the child has exited and returns its raw wait status, or the
  // context's error when it ends first (the child is then left unreaped).
  errs::Result<int> Wait(const ctx::Context& c);

  // The raw wait status if the child has exited (reaping it), none while it runs.
  errs::Result<std::optional<int>> TryReap();

  // The raw wait status once reaped.
  std::optional<int> status() const;

  // Gives the child up: it lives on and is reaped in the background when it exits.
  void Detach();

 private:
  friend errs::Result<Child> Spawn(const SpawnOptions& o);
  explicit Child(std::shared_ptr<State> s) : state_(std::move(s)) {}
  void Abandon(bool kill);
  std::shared_ptr<State> state_;
};

// Starts a program with an empty signal mask, every signal at its default
// action and no descriptor but its standard streams, whatever else is open
// here without close-on-exec. An exec failure (missing or non-executable
// program) is reported here.
[[nodiscard]] errs::Result<Child> Spawn(const SpawnOptions& o);

// True for a regular file (symbolic links followed) whose owner may execute it.
bool IsExecutableFile(const std::string& path);

// Finds an executable regular file named `name` in the directories of our PATH.
// A name holding '/' is returned unchanged.
[[nodiscard]] errs::Result<std::string> LookPath(const std::string& name);

// Replaces the process image. The signal mask is emptied and every handled or
// ignored signal set to its default just before execve; a pending signal may
// therefore end the process here, which honours what its sender asked for. On
// failure the previous mask and dispositions are restored and the error returned.
[[nodiscard]] errs::Error Exec(const std::string& path, const std::vector<std::string>& argv,
                               const std::optional<std::vector<std::string>>& env = std::nullopt);

// The result of signalling a child that has already exited: "process already finished".
const errs::Error& ProcessFinished();

// Raw wait status helpers.
bool Exited(int status);
int ExitCode(int status);   // the exit code, or -1 when the child did not exit normally
bool Signaled(int status);
int TermSignal(int status);  // the terminating signal, or 0
bool CoreDumped(int status);
// Lower-case description of a signal: "killed", "terminated", "hangup"; "signal N" when unknown.
std::string SignalDescription(int sig);
// "exit status N" or "signal: <description>", plus " (core dumped)".
std::string StatusText(int status);

// The error for a child that ended with a non-zero status or by a signal.
class ExitStatusError : public errs::Node {
 public:
  explicit ExitStatusError(int status) : Node(StatusText(status), {}), status_(status) {}
  int status() const { return status_; }
  int exitCode() const { return ExitCode(status_); }

 private:
  int status_;
};
// An ExitStatusError for `status`.
errs::Error StatusError(int status);

}  // namespace orvane::proc
