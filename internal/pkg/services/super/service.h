// The privileged helper service: operations that the privileged helper process
// performs with its own privileges on behalf of the unprivileged daemon. Only the
// interface lives here; the helper implements it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "orvane-common/ctx/ctx.h"
#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::services::super {

namespace errs = orvane::errs;
namespace ctx = orvane::ctx;

// One directory entry as ReadDirectory reports it.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  mode_t Mode = 0;  // type and permission bits, as in struct stat
  std::chrono::system_clock::time_point ModTime;
};

// How RunCommandWithOptions runs a program.
struct CommandOptions {
  std::vector<std::string> Env;  // "NAME=value" entries added to the helper's environment
  std::string Dir;               // working directory; the helper's own when empty
  std::string Stdin;             // bytes fed to standard input
  std::optional<std::string> User;  // run as this user instead of the helper's
};

// What a program that ran to its end left behind.
struct CommandResult {
  int ExitCode = 0;
  std::string Stdout;
  std::string Stderr;
};

class Service {
 public:
  virtual ~Service() = default;

  // Gives `path` to `user` and `group` (names).
  [[nodiscard]] virtual errs::Status ChangeOwner(const ctx::Context& c, const std::string& path,
                                                 const std::string& user, const std::string& group) = 0;
  // Packs `paths` into a gzip-compressed tar file at `archivePath`.
  [[nodiscard]] virtual errs::Status CreateArchive(const ctx::Context& c, const std::string& archivePath,
                                                   const std::vector<std::string>& paths) = 0;
  // The host's hardware identity (SMBIOS system UUID) in canonical text form.
  [[nodiscard]] virtual errs::Result<std::string> GetSystemUUID(const ctx::Context& c) = 0;
  // Creates `path` and its missing parents with `mode`.
  [[nodiscard]] virtual errs::Status MakeDirectory(const ctx::Context& c, const std::string& path, mode_t mode) = 0;
  // Opens `path` with open(2) `flags` (close-on-exec always added) and hands over the
  // descriptor.
  [[nodiscard]] virtual errs::Result<orvane::sys::Fd> OpenFile(const ctx::Context& c, const std::string& path,
                                                               int flags, mode_t mode) = 0;
  [[nodiscard]] virtual errs::Result<std::vector<FileInfo>> ReadDirectory(const ctx::Context& c,
                                                                          const std::string& path) = 0;
  // Removes `path` with everything beneath it.
  [[nodiscard]] virtual errs::Status Remove(const ctx::Context& c, const std::string& path) = 0;
  // Runs the program and waits for it; an exit status other than 0 is an error.
  [[nodiscard]] virtual errs::Status Run(const ctx::Context& c, const std::string& programPath,
                                         const std::vector<std::string>& args) = 0;
  // Runs the program, waits for it and returns its status and output.
  [[nodiscard]] virtual errs::Result<CommandResult> RunCommand(const ctx::Context& c,
                                                               const std::string& programPath,
                                                               const std::vector<std::string>& args) = 0;
  [[nodiscard]] virtual errs::Result<CommandResult> RunCommandWithOptions(const ctx::Context& c,
                                                                          const std::string& programPath,
                                                                          const std::vector<std::string>& args,
                                                                          const CommandOptions& options) = 0;
  // Starts the program and returns once it runs, without waiting for its end; an
  // error means it was not started.
  [[nodiscard]] virtual errs::Status StartCommand(const ctx::Context& c, const std::string& programPath,
                                                  const std::vector<std::string>& args) = 0;
};

// A service that refuses every operation with "<operation>: not implemented"; fakes
// derive from it and override what they need.
class UnimplementedService : public Service {
 public:
  errs::Status ChangeOwner(const ctx::Context&, const std::string&, const std::string&,
                           const std::string&) override;
  errs::Status CreateArchive(const ctx::Context&, const std::string&, const std::vector<std::string>&) override;
  errs::Result<std::string> GetSystemUUID(const ctx::Context&) override;
  errs::Status MakeDirectory(const ctx::Context&, const std::string&, mode_t) override;
  errs::Result<orvane::sys::Fd> OpenFile(const ctx::Context&, const std::string&, int, mode_t) override;
  errs::Result<std::vector<FileInfo>> ReadDirectory(const ctx::Context&, const std::string&) override;
  errs::Status Remove(const ctx::Context&, const std::string&) override;
  errs::Status Run(const ctx::Context&, const std::string&, const std::vector<std::string>&) override;
  errs::Result<CommandResult> RunCommand(const ctx::Context&, const std::string&,
                                         const std::vector<std::string>&) override;
  errs::Result<CommandResult> RunCommandWithOptions(const ctx::Context&, const std::string&,
                                                    const std::vector<std::string>&,
                                                    const CommandOptions&) override;
  errs::Status StartCommand(const ctx::Context&, const std::string&, const std::vector<std::string>&) override;
};

}  // namespace tarn::services::super
