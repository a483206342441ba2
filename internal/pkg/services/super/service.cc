/*
 * Gives every operation of the privileged helper service a default body that fails with the
 * operation's name followed by ": not implemented", so a fake derived from UnimplementedService
 * overrides only the calls it expects, and any other call shows up as an error instead of a silent
 * success.
 */
#include "internal/pkg/services/super/service.h"

namespace tarn::services::super {
namespace {

// Returns the error as std::unexpected, so one value converts both into a Status for operations
// without a result and into a Result of any type, such as GetSystemUUID's string or OpenFile's
// descriptor.
std::unexpected<errs::Error> NotImplemented(const char* operation) {
  return errs::Fail(std::string(operation) + ": not implemented");
}

}  // namespace

errs::Status UnimplementedService::ChangeOwner(const ctx::Context&, const std::string&, const std::string&,
                                               const std::string&) {
  return NotImplemented("ChangeOwner");
}
errs::Status UnimplementedService::CreateArchive(const ctx::Context&, const std::string&,
                                                 const std::vector<std::string>&) {
  return NotImplemented("CreateArchive");
}
errs::Result<std::string> UnimplementedService::GetSystemUUID(const ctx::Context&) {
  return NotImplemented("GetSystemUUID");
}
errs::Status UnimplementedService::MakeDirectory(const ctx::Context&, const std::string&, mode_t) {
  return NotImplemented("MakeDirectory");
}
errs::Result<orvane::sys::Fd> UnimplementedService::OpenFile(const ctx::Context&, const std::string&, int, mode_t) {
  return NotImplemented("OpenFile");
}
errs::Result<std::vector<FileInfo>> UnimplementedService::ReadDirectory(const ctx::Context&, const std::string&) {
  return NotImplemented("ReadDirectory");
}
errs::Status UnimplementedService::Remove(const ctx::Context&, const std::string&) {
  return NotImplemented("Remove");
}
errs::Status UnimplementedService::Run(const ctx::Context&, const std::string&, const std::vector<std::string>&) {
  return NotImplemented("Run");
}
errs::Result<CommandResult> UnimplementedService::RunCommand(const ctx::Context&, const std::string&,
                                                             const std::vector<std::string>&) {
  return NotImplemented("RunCommand");
}
errs::Result<CommandResult> UnimplementedService::RunCommandWithOptions(const ctx::Context&, const std::string&,
                                                                        const std::vector<std::string>&,
                                                                        const CommandOptions&) {
  return NotImplemented("RunCommandWithOptions");
}
// FakeSuper in the update tests overrides only this method, so any other operation the updater
// calls on it fails with the named error from this file.
errs::Status UnimplementedService::StartCommand(const ctx::Context&, const std::string&,
                                                const std::vector<std::string>&) {
  return NotImplemented("StartCommand");
}

}  // namespace tarn::services::super
