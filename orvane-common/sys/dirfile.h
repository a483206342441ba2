// Files in a directory that a less privileged user can write: reached only
// through the directory's descriptor, never through a symbolic link, never by
// waiting on a FIFO, and never by replacing a name that is taken.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace orvane::sys {

// The reason of a refused name ("refused"), found with Error::Is: the name held
// something that is not ours to read or write there, a symbolic link, a FIFO, a
// directory, a device or a socket, or a file with other hard links.
const errs::Error& ErrRefused();

// Why a name whose status is `st` is not a file of ours to use, in the words of a
// refusal ("FIFO, not a regular file"); empty for a regular file with a single link.
std::string WhyRefused(const struct stat& st);

// An open regular file and its status when it was opened.
struct RegularFile {
  Fd fd;
  struct stat st{};
};

// Opens the entry `name` of the directory `dir` for `flags` (the access mode,
// maybe O_APPEND) only when it is a regular file with a single link; anything
// else is refused ("open <shown>: refused: FIFO, not a regular file") without
// being opened. `shown` names the file in errors.
[[nodiscard]] errs::Result<RegularFile> OpenRegularAt(int dir, const std::string& name, int flags,
                                                      std::string_view shown);

// Creates the entry `name` of `dir` with `flags` and `mode` (before the umask).
// Fails with EEXIST when the name is taken by anything, a dangling symbolic
// link included.
[[nodiscard]] errs::Result<Fd> CreateNewAt(int dir, const std::string& name, int flags, mode_t mode,
                                           std::string_view shown);

// Renames `from` to `to` within `dir`, failing with EEXIST rather than
// replacing `to`. File systems without such a rename get RenameByLinkAt.
[[nodiscard]] errs::Status RenameNoReplaceAt(int dir, const std::string& from, const std::string& to);
// The same through a hard link under the new name, which never replaces one,
// and the removal of the old name.
[[nodiscard]] errs::Status RenameByLinkAt(int dir, const std::string& from, const std::string& to);

}  // namespace orvane::sys
