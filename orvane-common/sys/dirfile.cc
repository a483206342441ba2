/*
 * Opens, creates and renames entries through a directory descriptor so that no symbolic link is
 * followed, no FIFO, device or socket is opened and no taken name is replaced. OpenRegularAt
 * checks the name's status before opening and the descriptor's status after; anything but a
 * regular file of one link is refused with ErrRefused as the cause and WhyRefused's words as the
 * reason.
 */
#include "orvane-common/sys/dirfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace orvane::sys {

namespace {

// A file another name also points at may be anyone's file: only a file of one
// link is ours.
bool IsOwnRegular(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

// Builds "open <shown>: refused: <why>" with ErrRefused as the cause, so callers can tell a
// refusal from an errno failure.
std::unexpected<errs::Error> Refuse(std::string_view shown, std::string_view why) {
  return errs::Fail(
      errs::Error::WithCause("open " + std::string(shown) + ": refused: " + std::string(why), ErrRefused()));
}

}  // namespace

// Regular files are handled before the switch (2 links gives "regular file with 2 links"); a type
// the switch does not list stays a special file.
std::string WhyRefused(const struct stat& st) {
  if (IsOwnRegular(st)) return {};
  if (S_ISREG(st.st_mode)) return "regular file with " + std::to_string(st.st_nlink) + " links";
  const char* kind = "special file";
  switch (st.st_mode & S_IFMT) {
    case S_IFLNK: kind = "symbolic link"; break;
    case S_IFIFO: kind = "FIFO"; break;
    case S_IFDIR: kind = "directory"; break;
    case S_IFCHR: kind = "character device"; break;
    case S_IFBLK: kind = "block device"; break;
    case S_IFSOCK: kind = "socket"; break;
  }
  return std::string(kind) + ", not a regular file";
}

// A function-local static, so every call returns the same object.
const errs::Error& ErrRefused() {
  static const errs::Error e = errs::Error::New("refused");
  return e;
}

errs::Result<RegularFile> OpenRegularAt(int dir, const std::string& name, int flags,
                                        std::string_view shown) {
  // Looked at before opening, so that no FIFO, device or socket is ever opened.
  RegularFile f;
  // AT_SYMLINK_NOFOLLOW reports a link itself, so a link to a good file is still refused; a
  // missing name fails here with its own errno.
  if (::fstatat(dir, name.c_str(), &f.st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errs::FailErrno(errno, "open " + std::string(shown));
  }
  if (!IsOwnRegular(f.st)) return Refuse(shown, WhyRefused(f.st));
  // The name may be swapped in between: O_NOFOLLOW and O_NONBLOCK keep that
  // harmless, and what was opened is looked at again.
  f.fd = Fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.fd.valid()) {
    // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK makes a write-only open of a FIFO without
    // a reader fail with ENXIO instead of waiting.
    int err = errno;
    if (err == ELOOP) return Refuse(shown, "symbolic link, not a regular file");
    if (err == ENXIO) return Refuse(shown, "FIFO or socket, not a regular file");
    if (err == EISDIR) return Refuse(shown, "directory, not a regular file");
    return errs::FailErrno(err, "open " + std::string(shown));
  }
  // Checks what was actually opened, since the name may have been swapped after the first check.
  if (::fstat(f.fd.get(), &f.st) != 0) return errs::FailErrno(errno, "stat " + std::string(shown));
  if (!IsOwnRegular(f.st)) return Refuse(shown, WhyRefused(f.st));
  // Clears O_NONBLOCK again so later reads and writes block as usual.
  int fl = ::fcntl(f.fd.get(), F_GETFL);
  if (fl < 0 || ::fcntl(f.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
    return errs::FailErrno(errno, "fcntl " + std::string(shown));
  }
  return f;
}

errs::Result<Fd> CreateNewAt(int dir, const std::string& name, int flags, mode_t mode,
                             std::string_view shown) {
  // O_EXCL with O_CREAT fails with EEXIST when anything holds the name, a dangling link included,
  // so nothing is made at a link's target.
  Fd fd(::openat(dir, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                 mode));
  if (!fd.valid()) return errs::FailErrno(errno, "create " + std::string(shown));
  return fd;
}

errs::Status RenameNoReplaceAt(int dir, const std::string& from, const std::string& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // EINVAL or ENOSYS means the flag or the call is not supported here, so the link-and-unlink way
  // is used.
  if (err == EINVAL || err == ENOSYS) return RenameByLinkAt(dir, from, to);
  return errs::FailErrno(err, "rename " + from + " to " + to);
}

errs::Status RenameByLinkAt(int dir, const std::string& from, const std::string& to) {
  // linkat never replaces, so a taken `to` fails here with EEXIST.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) {
    return errs::FailErrno(errno, "rename " + from + " to " + to);
  }
  if (::unlinkat(dir, from.c_str(), 0) != 0) {
    // Removes the new name again so `from` is left as it was, and reports the unlink's errno;
    // between the two calls the file has two links.
    int err = errno;
    (void)::unlinkat(dir, to.c_str(), 0);
    return errs::FailErrno(err, "rename " + from + " to " + to);
  }
  return {};
}

}  // namespace orvane::sys
