#include "orvane-common/sys/dirfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::sys {

namespace {

std::string Kind(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISREG(st.st_mode)) return "a file with " + std::to_string(st.st_nlink) + " hard links";
  return "not a regular file";
}

std::unexpected<errs::Error> Refuse(std::string_view shown, std::string_view what) {
  std::string text = "refused ";
  text += shown;
  text += ": ";
  text += what;
  return errs::Fail(errs::Error::Make<RefusedError>(std::move(text)));
}

}  // namespace

errs::Result<RegularFile> OpenRegularAt(int dir, const std::string& name, int flags,
                                        std::string_view shown) {
  // O_NONBLOCK: a FIFO without a peer fails (writing) or opens at once
  // (reading) instead of waiting, and is then refused below.
  RegularFile f;
  f.fd = Fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.fd.valid()) {
    int err = errno;
    if (err == ELOOP) return Refuse(shown, "a symbolic link");
    if (err == ENXIO) return Refuse(shown, "a FIFO or socket");
    if (err == EISDIR) return Refuse(shown, "a directory");
    return errs::FailErrno(err, "open " + std::string(shown));
  }
  if (::fstat(f.fd.get(), &f.st) != 0) return errs::FailErrno(errno, "stat " + std::string(shown));
  if (!S_ISREG(f.st.st_mode) || f.st.st_nlink != 1) return Refuse(shown, Kind(f.st));
  int fl = ::fcntl(f.fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(f.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return errs::FailErrno(errno, "open " + std::string(shown));
  }
  return f;
}

errs::Result<Fd> CreateNewAt(int dir, const std::string& name, int flags, mode_t mode,
                             std::string_view shown) {
  Fd fd(::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                 mode));
  if (!fd.valid()) return errs::FailErrno(errno, "create " + std::string(shown));
  return fd;
}

errs::Status RenameNoReplaceAt(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) return RenameByLinkAt(dir, from, to);
  return errs::FailErrno(err, "rename " + from + " to " + to);
}

errs::Status RenameByLinkAt(int dir, const std::string& from, const std::string& to) {
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
    return errs::FailErrno(errno, "rename " + from + " to " + to);
  }
  if (::unlinkat(dir, from.c_str(), 0) != 0) {
    int err = errno;
    (void)::unlinkat(dir, to.c_str(), 0);
    return errs::FailErrno(err, "rename " + from + " to " + to);
  }
  return {};
}

}  // namespace orvane::sys
