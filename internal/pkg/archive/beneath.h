// Creates files, directories and symbolic links strictly inside one directory:
// no path is ever resolved through a symbolic link or out of the directory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::archive {

namespace errs = orvane::errs;

// The error for a path that would pass through a symbolic link or leave the root.
const errs::Error& EscapeError();

class Beneath {
 public:
  // Takes the directory open at `dirFd` (borrowed; a copy is kept) as the root;
  // `dir` names it in messages only. With `walk`, paths are resolved one
  // component at a time with O_NOFOLLOW (kernels without openat2); otherwise the
  // kernel resolves them with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS. Whenever
  // openat2 cannot be used (missing, or refused by a system-call filter), the
  // walk takes over.
  [[nodiscard]] static errs::Result<Beneath> Open(int dirFd, std::string dir, bool walk);

  // `rel` below is a clean relative path without ".." elements ("." is the root).
  // Opens `rel` for writing, creating it with `mode` (less the umask) and truncating it.
  [[nodiscard]] errs::Result<orvane::sys::Fd> CreateFile(const std::string& rel, mode_t mode);
  // Creates `rel` and its missing parents with mode 0755 (less the umask).
  // `admitParent`, when given, is asked before each missing parent is made and
  // may refuse it.
  [[nodiscard]] errs::Status MakeDirAll(const std::string& rel,
                                        const std::function<errs::Status()>& admitParent = {});
  // Creates a symbolic link at `rel` holding `target` as given.
  [[nodiscard]] errs::Status Symlink(const std::string& rel, const std::string& target);

  bool walking() const { return walk_; }
  // The root directory's descriptor, for questions about its file system.
  int fd() const { return root_.get(); }

 private:
  Beneath(orvane::sys::Fd root, std::string dir, bool walk)
      : root_(std::move(root)), dir_(std::move(dir)), walk_(walk) {}
  // The directory holding the last element of `rel`.
  errs::Result<orvane::sys::Fd> OpenParent(const std::string& rel);
  // Opens `rel` below `dirfd` without passing a symbolic link or leaving `dirfd`;
  // the error carries the errno.
  errs::Result<orvane::sys::Fd> OpenBelow(int dirfd, const std::string& rel, int flags, mode_t mode);
  // Opens one name in `dirfd` without following a symbolic link.
  errs::Result<orvane::sys::Fd> WalkStep(int dirfd, const std::string& name, int flags, mode_t mode);
  errs::Error PathError(int err, std::string_view op, const std::string& rel) const;

  orvane::sys::Fd root_;
  std::string dir_;
  bool walk_;
};

}  // namespace tarn::archive
