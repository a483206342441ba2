// Directories that root writes in, opened once by resolving their path one
// component at a time and used from then on only through the descriptor, so
// that a user who can write somewhere along the path cannot steer root into
// another directory with a symbolic link or a rename.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace orvane::sys {

// Whether a user other than `self` (or root) can make or plant names in a
// directory with status `st`: it belongs to such a user, or its group or others
// may write it (a sticky bit does not keep them from creating names).
bool OthersCanCreate(const struct stat& st, uid_t self);

// Whether a user other than `self` (or root) can rename or remove what `self`
// made in a directory with status `st`: as above, except that the sticky bit
// protects entries of their owner.
bool OthersCanReplace(const struct stat& st, uid_t self);

// A directory opened by ResolveDir.
struct OpenedDir {
  Fd fd;
  // The path as it was asked for; only for messages.
  std::string path;
  // Its status when it was opened.
  struct stat st {};
  // Another user can make names in it (OthersCanCreate): whatever stands at a
  // name there may have been planted.
  bool othersCanCreate = false;
};

struct ResolveOptions {
  // Create missing components with these permission bits (before the umask);
  // without it a missing component fails with ENOENT.
  std::optional<mode_t> createMode;
};

// Opens the directory `path` (absolute, or relative to the working directory)
// one component at a time from "/". A symbolic link on the way is followed only
// when it belongs to the effective user or to root and lies in a directory in
// which no other user can replace it (OthersCanReplace); any other link is
// refused with an error that Is(ErrRefused()) and names the path, the link and
// why. Every component is opened without following links, so a name swapped
// between two steps is refused, never followed. Other failures carry the errno
// ("open /var/log/tarn: no such file or directory").
[[nodiscard]] errs::Result<OpenedDir> ResolveDir(std::string_view path, const ResolveOptions& options = {});

}  // namespace orvane::sys
