#include "internal/pkg/services/selfupdate/package_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "internal/pkg/futil/removetree.h"
#include "orvane-common/sys/dirfile.h"
#include "orvane-common/sys/safedir.h"

namespace tarn::services::selfupdate {

namespace {

using orvane::sys::Fd;

constexpr mode_t kMode = 0700;
constexpr int kAttempts = 10000;

// What mkdirat made, opened without following a link and checked to be that:
// a directory of ours that no one else may enter.
errs::Result<Fd> OpenMade(int parent, const std::string& name, const std::string& path) {
  Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return errs::FailErrno(errno, "open " + path);
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0) return errs::FailErrno(errno, "stat " + path);
  if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != kMode) {
    return errs::Fail(errs::Error::WithCause(
        fmt::format("open {}: refused: uid {} mode {:04o}, not the directory just made", path, st.st_uid,
                    st.st_mode & 07777),
        orvane::sys::ErrRefused()));
  }
  return dir;
}

// Why another user could rename or replace what `self` makes in a directory with
// status `st`; empty when no one can. It must belong to root or to `self`, and
// its group and others may write it only when the sticky bit is set.
std::string WhyUnsafeParent(const struct stat& st, uid_t self) {
  if (!orvane::sys::OthersCanReplace(st, self)) return {};
  if (st.st_uid != 0 && st.st_uid != self) return fmt::format("owned by uid {}, not by root", st.st_uid);
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others without the sticky bit";
  if ((st.st_mode & S_IWGRP) != 0) return "writable by its group without the sticky bit";
  return "other users may replace what is made in it";
}

}  // namespace

errs::Result<PackageDir> PackageDir::Create(const std::string& tempDir) {
  auto parent = orvane::sys::ResolveDir(tempDir);
  if (!parent) return errs::Fail(parent.error());
  if (std::string why = WhyUnsafeParent(parent->st, ::geteuid()); !why.empty()) {
    return errs::Fail(errs::Error::WithCause("open " + tempDir + ": refused: " + why, orvane::sys::ErrRefused()));
  }
  thread_local std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string name = "tarn" + std::to_string(rng());
    std::string path = orvane::sys::JoinPath({tempDir, name});
    if (::mkdirat(parent->fd.get(), name.c_str(), kMode) != 0) {
      if (errno == EEXIST) continue;
      return errs::FailErrno(errno, "mkdir " + path);
    }
    auto dir = OpenMade(parent->fd.get(), name, path);
    if (!dir) return errs::Fail(dir.error());
    return PackageDir(std::move(parent->fd), std::move(*dir), std::move(name), std::move(path));
  }
  return errs::Fail("mkdir " + tempDir + "/tarn*: too many names taken");
}

PackageDir& PackageDir::operator=(PackageDir&& o) noexcept {
  if (this != &o) {
    Remove();
    parent_ = std::move(o.parent_);
    dir_ = std::move(o.dir_);
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
  }
  return *this;
}

PackageDir::~PackageDir() { Remove(); }

void PackageDir::Release() {
  dir_.Reset();
  parent_.Reset();
}

void PackageDir::Remove() {
  // The package's own symbolic links are removed, never followed.
  if (dir_.valid()) (void)futil::RemoveOpenedTree(parent_.get(), name_, std::move(dir_), path_);
  parent_.Reset();
}

}  // namespace tarn::services::selfupdate
