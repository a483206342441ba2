// The small one-number state files the launcher and the daemon share. They lie
// in a directory the daemon's unprivileged user can write, so whatever stands at
// a state file's name is taken for hostile: a symbolic link is never followed, a
// FIFO never waited on, and a file is only ever replaced whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/safedir.h"
#include "orvane-common/sys/sys.h"

namespace tarn::futil {

// A parsed value together with its error: a number beyond the 64-bit range
// gives the nearest limit *and* an error, so both must be returned.
struct IntResult {
  int64_t value = 0;
  orvane::errs::Error err;
};

// Reason of a malformed number ("invalid syntax"); found with Error::Is.
const orvane::errs::Error& ErrSyntax();
// Reason of a number beyond the signed 64-bit range ("value out of range").
const orvane::errs::Error& ErrRange();

// Parses base-10 signed 64-bit text with an optional sign; no other prefix,
// separator or white space is accepted. Errors read `parsing "<text>": <reason>`.
[[nodiscard]] IntResult ParseDecimal(std::string_view text);

// Reason of a name refused for not being a regular file of its own ("refused"):
// a symbolic link, FIFO, directory, device or socket, or a file with other names.
const orvane::errs::Error& ErrRefused();

// Reads the first 100 bytes of the entry `name` of `dir`, strips surrounding
// white space and parses them with ParseDecimal. A file with no bytes gives the
// error "empty file"; a name that OpenRegularAt refuses gives its error.
[[nodiscard]] IntResult ParseIntAt(const orvane::sys::OpenedDir& dir, const std::string& name);
// ParseIntAt in the directory of `path`, resolved with sys::ResolveDir.
[[nodiscard]] IntResult ParseInt(const std::string& path);

// Writes `value` as decimal text without a line end through ReplaceFileAt, mode 0644.
[[nodiscard]] orvane::errs::Status WriteIntAt(const orvane::sys::OpenedDir& dir, const std::string& name,
                                              int64_t value);
// WriteIntAt in the directory of `path`, resolved with sys::ResolveDir.
[[nodiscard]] orvane::errs::Status WriteInt(const std::string& path, int64_t value);

// Opens `name` of the directory open at `dirFd` for reading, only when it is a
// regular file with one link: a symbolic link is not followed, a FIFO is not
// opened, and nothing else is opened either. `path` names the file in errors.
[[nodiscard]] orvane::errs::Result<orvane::sys::Fd> OpenRegularAt(int dirFd, const std::string& name,
                                                                  const std::string& path);

// Replaces the entry `name` of `dir` atomically with a file holding `content`: a
// new file created exclusively beside it is written, synced and renamed over the
// name, so a crash or a full disk leaves the old file or the new one, never a
// part. What stands at the name is never opened or followed; a regular file of
// one link passes its owner and permission bits on, otherwise the file gets
// `mode` less the umask.
[[nodiscard]] orvane::errs::Status ReplaceFileAt(const orvane::sys::OpenedDir& dir, const std::string& name,
                                                 std::string_view content, mode_t mode);
// ReplaceFileAt in the directory of `path`, resolved with sys::ResolveDir.
[[nodiscard]] orvane::errs::Status ReplaceFile(const std::string& path, std::string_view content, mode_t mode);

}  // namespace tarn::futil
