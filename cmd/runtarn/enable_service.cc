#include "cmd/runtarn/enable_service.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/runtarn/report.h"
#include "orvane-common/ctx/ctx.h"
#include "orvane-common/proc/proc.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {

namespace errs = orvane::errs;
namespace proc = orvane::proc;
namespace sys = orvane::sys;

namespace {

errs::Status runSystemctl(const std::string& path) {
  // Every standard stream on the null device: the service manager's chatter is not ours to show.
  proc::SpawnOptions opts;
  opts.path = path;
  opts.argv = {path, "enable", "tarn", "--now"};
  auto child = proc::Spawn(opts);
  if (!child) return errs::Fail(child.error());
  auto status = child->Wait(orvane::ctx::Context::Background());
  if (!status) return errs::Fail(status.error());
  if (*status != 0) return errs::Fail(proc::StatusError(*status));
  return {};
}

char fileTypeChar(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return 'd';
    case S_IFLNK: return 'l';
    case S_IFIFO: return 'p';
    case S_IFSOCK: return 's';
    case S_IFCHR: return 'c';
    case S_IFBLK: return 'b';
    default: return '-';
  }
}

}  // namespace

errs::Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n < 0) return errs::FailErrno(errno, "readlink /proc/self/exe");
  if (static_cast<size_t>(n) == sizeof buf) return errs::FailErrno(ENAMETOOLONG, "readlink /proc/self/exe");
  std::string path(buf, static_cast<size_t>(n));
  // A replaced binary still runs from its old inode; the kernel marks that name.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

std::string modeString(mode_t mode) {
  std::string s(10, '-');
  s[0] = fileTypeChar(mode);
  const char rwx[] = "rwx";
  for (int i = 0; i < 9; ++i) {
    if (mode & (0400 >> i)) s[1 + i] = rwx[i % 3];
  }
  // Special bits share the execute column: lower case when execute is also set.
  auto special = [&](size_t pos, mode_t bit, char withExec, char withoutExec) {
    if (mode & bit) s[pos] = s[pos] == 'x' ? withExec : withoutExec;
  };
  special(3, S_ISUID, 's', 'S');
  special(6, S_ISGID, 's', 'S');
  special(9, S_ISVTX, 't', 'T');
  return s;
}

errs::Status enableService(const orvane::slog::Logger& logger, const ServiceManager& manager) {
  logger.Debug("going to enable TARN service");
  if (auto s = runSystemctl(manager.systemctl); !s) {
    logPrintError(logger, "could not enable TARN service", {{"error", s.error()}});
    return s;
  }

  // Only now, with the service enabled, may the executable lose its privileges.
  auto path = manager.ownExecutable();
  if (!path) {
    logPrintError(logger, "could not get executable path", {{"error", path.error()}});
    return errs::Fail(path.error());
  }
  // The bits are read and changed through one descriptor, so both concern the same file.
  sys::Fd exe(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!exe.valid() || ::fstat(exe.get(), &st) != 0) {
    errs::Error err = errs::Error::FromErrno(errno, (exe.valid() ? "stat " : "open ") + *path);
    logPrintError(logger, "could not get file info", {{"error", err}, {"path", *path}});
    return errs::Fail(err);
  }
  const mode_t newMode = st.st_mode & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  if (newMode == st.st_mode) return {};

  logger.Debug("resetting SUID/SGID bit", {{"path", *path}, {"newMode", modeString(newMode)}});
  if (::fchmod(exe.get(), newMode & 07777) != 0) {
    errs::Error err = errs::Error::FromErrno(errno, "chmod " + *path);
    logPrintError(logger, "could not reset SUID/SGID bit", {{"error", err}});
    return errs::Fail(err);
  }
  return {};
}

}  // namespace runtarn
