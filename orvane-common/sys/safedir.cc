/*
 * Resolves a directory path one name at a time from a descriptor for "/" or the working directory,
 * opening each step with O_NOFOLLOW and making it the current descriptor. A symbolic link on the
 * way is read and its target's names are put before the remaining ones, once the link's owner and
 * the directory holding it pass the trust checks; at most kMaxLinks links are followed. Missing
 * names may be created when asked.
 */
#include "orvane-common/sys/safedir.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

#include "orvane-common/sys/dirfile.h"

namespace orvane::sys {

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

bool TrustedOwner(uid_t owner, uid_t self) { return owner == self || owner == 0; }

// Opens one name of `dir` as a directory, never through a symbolic link.
// Without read permission (a non-root caller in a 0711 directory) the
// descriptor can still anchor the next step.
int OpenStep(int dir, const char* name) {
  int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  return fd;
}

// Splits on '/' and drops empty and "." names but keeps "..": "a//./b/" gives a, b. A ".." is
// later opened like any name, from the current descriptor.
std::deque<std::string> Components(std::string_view path) {
  std::deque<std::string> out;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && path.substr(i, j - i) != ".") out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

class Resolver {
 public:
  // options_ is a reference, so the options must outlive Run; ResolveDir keeps this by running the
  // resolver within its own call.
  Resolver(std::string_view path, const ResolveOptions& options)
      : path_(path), options_(options), self_(::geteuid()) {}

  errs::Result<OpenedDir> Run() {
    if (path_.empty()) return errs::FailErrno(ENOENT, "open " + path_);
    if (auto s = Enter(path_.front() == '/' ? "/" : ".", AT_FDCWD); !s) return errs::Fail(s.error());
    std::deque<std::string> todo = Components(path_);
    int links = 0;
    while (!todo.empty()) {
      const std::string name = std::move(todo.front());
      todo.pop_front();
      struct stat st{};
      if (::fstatat(cur_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing name may be created, and only with createMode set; any other failure
        // carries its errno.
        if (errno != ENOENT || !options_.createMode) return errs::FailErrno(errno, "open " + path_);
        // EEXIST is ignored because another process may have made the name meanwhile; the name
        // goes back in front and is examined again, so whatever now stands there meets the same
        // link and directory checks.
        if (::mkdirat(cur_.get(), name.c_str(), *options_.createMode) != 0 && errno != EEXIST) {
          return errs::FailErrno(errno, "mkdir " + path_);
        }
        // Made by us or by someone in between: look again either way.
        todo.push_front(name);
        continue;
      }
      if (S_ISLNK(st.st_mode)) {
        // Counts every link followed for this path, so two links pointing at each other fail with
        // ELOOP on the 41st.
        if (++links > kMaxLinks) return errs::FailErrno(ELOOP, "open " + path_);
        auto target = Follow(name, st);
        if (!target) return errs::Fail(target.error());
        // The target's names replace the link's and resolve from the directory holding the link,
        // which is still current, unless the target is absolute and resolution restarts at "/".
        std::deque<std::string> more = Components(*target);
        todo.insert(todo.begin(), more.begin(), more.end());
        if (target->front() == '/') {
          if (auto s = Enter("/", AT_FDCWD); !s) return errs::Fail(s.error());
        }
        continue;
      }
      if (auto s = Enter(name, cur_.get()); !s) return errs::Fail(s.error());
    }
    OpenedDir out;
    out.fd = std::move(cur_);
    out.path = path_;
    out.st = curSt_;
    out.othersCanCreate = OthersCanCreate(curSt_, self_);
    return out;
  }

 private:
  errs::Status Enter(const std::string& name, int dir) {
    Fd next(OpenStep(dir, name.c_str()));
    if (!next.valid()) {
      // The name was a directory a moment ago: someone swapped in a link.
      if (errno == ELOOP) return Refuse(name, "replaced by a symbolic link while it was being opened");
      return errs::FailErrno(errno, "open " + path_);
    }
    if (::fstat(next.get(), &curSt_) != 0) return errs::FailErrno(errno, "open " + path_);
    cur_ = std::move(next);
    return {};
  }

  // The target of the link `name` in the current directory, if it may be followed.
  errs::Result<std::string> Follow(const std::string& name, const struct stat& link) {
    // The link must belong to root or the effective user, and curSt_, the status of the directory
    // holding it, must let no other user replace it.
    if (!TrustedOwner(link.st_uid, self_)) {
      return Refuse(name, "symbolic link owned by uid " + std::to_string(link.st_uid));
    }
    if (OthersCanReplace(curSt_, self_)) {
      return Refuse(name, "symbolic link in a directory that uid " + std::to_string(curSt_.st_uid) +
                              " or its group or others can write");
    }
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(cur_.get(), name.c_str(), buf, sizeof buf);
    if (n < 0) return errs::FailErrno(errno, "open " + path_);
    // A target that fills the buffer may be cut short, so it is reported as ENAMETOOLONG.
    if (n == 0 || static_cast<size_t>(n) == sizeof buf) return errs::FailErrno(ENAMETOOLONG, "open " + path_);
    return std::string(buf, static_cast<size_t>(n));
  }

  std::unexpected<errs::Error> Refuse(const std::string& name, const std::string& why) const {
    return errs::Fail(errs::Error::WithCause("open " + path_ + ": refused: " + name + ": " + why, ErrRefused()));
  }

  const std::string path_;
  const ResolveOptions& options_;
  const uid_t self_;
  Fd cur_;
  struct stat curSt_ {};
};

}  // namespace

// With self 0 and mode 01777 this is true: the group and other write bits allow creating despite
// the sticky bit.
bool OthersCanCreate(const struct stat& st, uid_t self) {
  return !TrustedOwner(st.st_uid, self) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The same 01777 directory gives false here, as the sticky bit keeps others from renaming or
// removing entries they do not own; an untrusted owner always gives true.
bool OthersCanReplace(const struct stat& st, uid_t self) {
  return !TrustedOwner(st.st_uid, self) || ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0);
}

errs::Result<OpenedDir> ResolveDir(std::string_view path, const ResolveOptions& options) {
  return Resolver(path, options).Run();
}

}  // namespace orvane::sys
