#include "orvane-common/rotfile/rotfile.h"

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "orvane-common/sys/dirfile.h"

namespace orvane::rotfile {

namespace {

using std::chrono::milliseconds;

// "2025-03-14T08-26-53.589": fixed width, so text order is time order.
constexpr size_t kStampLen = 23;

std::string Stamp(Clock::time_point t) {
  auto ms = std::chrono::floor<milliseconds>(t).time_since_epoch().count();
  std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  int frac = static_cast<int>(ms - static_cast<int64_t>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{:03d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

bool IsStamp(std::string_view s) {
  if (s.size() != kStampLen) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char want = i == 4 || i == 7 || i == 13 || i == 16 ? '-' : i == 10 ? 'T' : i == 19 ? '.' : '0';
    if (want == '0' ? (s[i] < '0' || s[i] > '9') : s[i] != want) return false;
  }
  return true;
}

// The parts of a file name around which rotated names are built:
// <dir>/<stem>-<stamp><ext>.
struct NameParts {
  std::string dir;   // with its trailing slash, empty for a bare name
  std::string stem;  // base name before its last "."
  std::string ext;   // from the last "." on, possibly empty
};

NameParts SplitName(std::string_view fileName) {
  size_t slash = fileName.rfind('/');
  size_t baseStart = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view base = fileName.substr(baseStart);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) dot = base.size();
  return {std::string(fileName.substr(0, baseStart)), std::string(base.substr(0, dot)),
          std::string(base.substr(dot))};
}

// The name of a rotated file without its directory.
std::string BackupBase(const NameParts& n, std::string_view stamp) {
  return n.stem + "-" + std::string(stamp) + n.ext;
}

bool ExistsAt(int dir, const std::string& name) {
  struct stat st{};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Rotated files of one stamp: the plain file, its .gz, or both while a
// compression was cut short.
struct Backup {
  std::string stamp;
  bool plain = false;
  bool gz = false;
};

// Rotated files in the directory, newest first. Names that do not follow the
// pattern exactly are never touched.
std::vector<Backup> ScanBackups(int dir, const NameParts& n) {
  std::map<std::string, Backup, std::greater<>> byStamp;
  // A descriptor of its own: a directory stream moves its descriptor's offset.
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return {};
  }
  std::string prefix = n.stem + "-";
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(prefix) || name.size() < prefix.size() + kStampLen) continue;
    std::string_view stamp = name.substr(prefix.size(), kStampLen);
    std::string_view tail = name.substr(prefix.size() + kStampLen);
    if (!IsStamp(stamp)) continue;
    bool gz = tail.size() == n.ext.size() + 3 && tail.starts_with(n.ext) && tail.ends_with(".gz");
    if (tail != n.ext && !gz) continue;
    Backup& b = byStamp[std::string(stamp)];
    b.stamp = stamp;
    (gz ? b.gz : b.plain) = true;
  }
  ::closedir(d);
  std::vector<Backup> out;
  for (auto& [_, b] : byStamp) out.push_back(std::move(b));
  return out;
}

// Whether Tidy would find work: rotated files beyond the newest `keep`, or
// uncompressed ones to gzip.
bool NeedsTidy(int dir, const Options& o) {
  std::vector<Backup> backups = ScanBackups(dir, SplitName(o.fileName));
  const size_t keep = o.backups > 0 ? static_cast<size_t>(o.backups) : 0;
  if (backups.size() > keep) return true;
  return o.compress && std::any_of(backups.begin(), backups.end(), [](const Backup& b) { return b.plain; });
}

// The most attempts to free the file's name of what others keep planting there.
constexpr int kMaxSetAsideTries = 10;

// Why a file of status `st` at the file's name is not ours to write, in the
// words of a refusal; empty when it is. Where others can make names, a file of
// another user may be theirs to read and forge, however it got there.
std::string NotOurs(const struct stat& st, bool othersCanCreate) {
  std::string why = sys::WhyRefused(st);
  if (why.empty() && othersCanCreate && st.st_uid != ::geteuid()) {
    why = fmt::format("regular file of user {}, not of user {}", st.st_uid, ::geteuid());
  }
  return why;
}

std::unexpected<errs::Error> Refuse(std::string_view what, std::string_view why) {
  return errs::Fail(errs::Error::WithCause(fmt::format("{}: refused: {}", what, why), sys::ErrRefused()));
}

// The error of an open or create step, with a refusal kept apart.
std::unexpected<errs::Error> OpenFailure(const errs::Error& e) {
  Failure f = e.Is(sys::ErrRefused()) ? Failure::kRefused : Failure::kOpen;
  return errs::Fail(errs::Error::Make<WriteError>(f, e));
}

// Gives the new file `fd` the owner of the file it takes over from. Only a
// privileged process may give a file away, and an owner this user namespace does
// not map cannot be given: then the file stays ours and is still usable.
errs::Status CarryOwner(int fd, uid_t uid, gid_t gid, const std::string& shown) {
  if (::fchown(fd, uid, gid) == 0 || errno == EPERM || errno == EINVAL) return {};
  return errs::FailErrno(errno, "chown " + shown);
}

// What the worker may compress in the directory it tidies.
struct CompressRules {
  // No rotated file is larger; a larger one was not made by the writer and
  // may be sparse, costing far more to read than its blocks on the disk.
  int64_t maxSize;
  // Others can make names there, so a file not of our user is not ours.
  bool othersCanCreate;
};

// Gzips the rotated file `src` into the new file `dst`, with the same
// permission bits and owner, both in `dir`. On failure or when abandoned,
// `dst` is removed and `src` left for a later try; an abandoned one reports
// Canceled.
errs::Status CompressFile(int dir, const std::string& src, const std::string& dst,
                          const std::string& shownDir, const CompressRules& rules,
                          const std::atomic<bool>& stop) {
  auto in = sys::OpenRegularAt(dir, src, O_RDONLY, shownDir + src);
  if (!in) return OpenFailure(in.error());
  if (in->st.st_size > rules.maxSize) {
    return OpenFailure(Refuse("compress " + shownDir + src,
                              fmt::format("{} bytes, more than a rotated file holds ({})", in->st.st_size,
                                          rules.maxSize))
                           .error());
  }
  if (std::string why = NotOurs(in->st, rules.othersCanCreate); !why.empty()) {
    return OpenFailure(Refuse("compress " + shownDir + src, why).error());
  }
  auto created = sys::CreateNewAt(dir, dst, O_WRONLY, 0600, shownDir + dst);
  if (!created) return OpenFailure(created.error());
  sys::Fd out = std::move(*created);
  const struct stat& st = in->st;
  (void)::fchmod(out.get(), st.st_mode & 0777);
  if (auto owned = CarryOwner(out.get(), st.st_uid, st.st_gid, shownDir + dst); !owned) {
    (void)::unlinkat(dir, dst.c_str(), 0);
    return owned;
  }

  z_stream z{};
  // The fastest level: a capture at full speed rotates many times a second and
  // the worker competes with it for the processor.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    (void)::unlinkat(dir, dst.c_str(), 0);
    return errs::Fail("compress " + shownDir + src + ": cannot start zlib");
  }
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  errs::Error err;
  for (int flush = Z_NO_FLUSH; !err && flush != Z_FINISH;) {
    if (stop.load(std::memory_order_relaxed)) {
      err = errs::Canceled();
      break;
    }
    auto n = sys::ReadSome(in->fd.get(), reinterpret_cast<char*>(ibuf.data()), ibuf.size());
    if (!n) {
      err = errs::Error::Wrap(n.error(), "compress " + shownDir + src);
      break;
    }
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(*n);
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      if (deflate(&z, flush) == Z_STREAM_ERROR) {
        err = errs::Error::New("compress " + shownDir + src + ": zlib stream error");
        break;
      }
      std::string_view chunk(reinterpret_cast<const char*>(obuf.data()), obuf.size() - z.avail_out);
      if (auto s = sys::WriteAll(out.get(), chunk); !s) {
        err = errs::Error::Wrap(s.error(), "compress into " + shownDir + dst);
      }
    } while (!err && z.avail_out == 0);
  }
  deflateEnd(&z);
  if (auto s = out.Close(); !err && !s) err = errs::Error::Wrap(s.error(), "compress into " + shownDir + dst);
  if (err) {
    (void)::unlinkat(dir, dst.c_str(), 0);
    return errs::Fail(err);
  }
  return {};
}

// Removes rotated files beyond the newest `keep` and, when asked, gzips the
// rest one by one, newest first, rescanning after each so that files rotated
// meanwhile are counted before time is spent compressing them. A file that
// cannot be compressed is passed over until the next tidy, and reported
// unless its stamp is in `reported` from an earlier one. Once `stop` is set it
// only removes, in one more pass that sees every rotation: that is quick, and
// a closed writer must not leave a burst of rotations on the disk.
void Tidy(const Options& o, int dir, bool othersCanCreate, const std::atomic<bool>& stop,
          std::set<std::string>& reported) {
  NameParts n = SplitName(o.fileName);
  const CompressRules rules{o.maxSize, othersCanCreate};
  size_t keep = o.backups > 0 ? static_cast<size_t>(o.backups) : 0;
  std::set<std::string> failed;
  for (;;) {
    bool last = stop.load();
    std::vector<Backup> backups = ScanBackups(dir, n);
    // What is gone is forgotten, so the set never outgrows the directory.
    std::erase_if(reported, [&](const std::string& stamp) {
      return std::none_of(backups.begin(), backups.end(), [&](const Backup& b) { return b.stamp == stamp; });
    });
    for (size_t i = keep; i < backups.size(); ++i) {
      // Removing a name never follows it, whatever was planted there.
      std::string name = BackupBase(n, backups[i].stamp);
      if (backups[i].plain) (void)::unlinkat(dir, name.c_str(), 0);
      if (backups[i].gz) (void)::unlinkat(dir, (name + ".gz").c_str(), 0);
    }
    if (last || !o.compress) return;
    if (stop.load()) continue;
    backups.resize(std::min(keep, backups.size()));
    auto it = std::find_if(backups.begin(), backups.end(),
                           [&](const Backup& b) { return b.plain && !failed.contains(b.stamp); });
    if (it == backups.end()) return;
    std::string name = BackupBase(n, it->stamp);
    if (auto s = CompressFile(dir, name, name + ".gz", n.dir, rules, stop); !s) {
      if (stop.load()) continue;
      failed.insert(it->stamp);
      if (reported.insert(it->stamp).second && o.onTidyError) o.onTidyError(s.error());
      continue;
    }
    if (::unlinkat(dir, name.c_str(), 0) != 0) return;
  }
}

// Keeps the housekeeping thread behind the threads that write; lowering one's
// own priority is always allowed, and failing to do so costs nothing.
void LowerThreadPriority() {
  pid_t tid = ::gettid();
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (errno == 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), std::min(nice + 10, 19));
}

}  // namespace

Writer::Writer(Options opts) : opts_(std::move(opts)), base_(sys::BaseName(opts_.fileName)) {}

Writer::Writer(Options opts, sys::OpenedDir dir) : Writer(std::move(opts)) { dir_ = std::move(dir); }

Writer::~Writer() { (void)Close(); }

std::string Writer::BackupName(std::string_view fileName, Clock::time_point t) {
  NameParts n = SplitName(fileName);
  return n.dir + n.stem + "-" + Stamp(t) + n.ext;
}

errs::Status Writer::Write(std::string_view data) {
  if (data.empty()) return {};
  auto len = static_cast<int64_t>(data.size());
  if (len > opts_.maxSize) {
    return errs::Fail(errs::Error::Make<WriteError>(
        Failure::kTooLong,
        errs::Error::New(fmt::format("write length {} exceeds maximum file size {}", len, opts_.maxSize))));
  }
  std::lock_guard lock(mu_);
  if (auto s = TakeBackStray(); !s) return s;
  if (!fd_.valid()) {
    if (auto s = OpenForWrite(data.size()); !s) return s;
  } else if (size_ + len > opts_.maxSize) {
    if (auto s = RotateOpenFile(); !s) return s;
  }
  return Append(data);
}

errs::Status Writer::Append(std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    auto err = errs::Fail(errs::Error::Make<WriteError>(
        Failure::kWrite, errs::Error::FromErrno(errno, "write " + opts_.fileName)));
    // A full disk takes the front of a record and refuses the rest: take that
    // front back, or the next record would carry on the cut-off line.
    stray_ = static_cast<int64_t>(done);
    (void)TakeBackStray();
    return err;
  }
  size_ += static_cast<int64_t>(done);
  return {};
}

errs::Status Writer::TakeBackStray() {
  if (stray_ == 0) return {};
  // The end is asked of the file, not taken from size_, which someone
  // truncating the file from outside would have made stale.
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0 || ::ftruncate(fd_.get(), st.st_size - stray_) != 0) {
    return errs::Fail(errs::Error::Make<WriteError>(
        Failure::kWrite, errs::Error::FromErrno(errno, "truncate " + opts_.fileName)));
  }
  size_ = st.st_size - stray_;
  stray_ = 0;
  return {};
}

errs::Status Writer::OpenDir() {
  if (dir_.fd.valid()) return {};
  auto dir = sys::ResolveDir(sys::DirName(opts_.fileName), {.createMode = 0755});
  if (!dir) return OpenFailure(dir.error());
  dir_ = std::move(*dir);
  return {};
}

errs::Status Writer::OpenForWrite(size_t len) {
  if (auto s = OpenDir(); !s) return s;
  auto f = OpenExisting();
  if (!f) return OpenFailure(f.error());
  if (!*f) return CreateFile(nullptr);
  const struct stat& st = (*f)->st;
  if (st.st_size + static_cast<int64_t>(len) >= opts_.maxSize) {
    Owner old{st.st_mode, st.st_uid, st.st_gid};
    (*f)->fd.Reset();
    return RotateTo(old);
  }
  fd_ = std::move((*f)->fd);
  size_ = st.st_size;
  // The worker starts only for work: a program that merely opens its file runs
  // no housekeeping thread until its first rotation.
  if (NeedsTidy(dir_.fd.get(), opts_)) WakeWorker();
  return {};
}

// The file at its name when it is ours to write; none when the name is free,
// or was freed by renaming aside what others left there.
errs::Result<std::optional<sys::RegularFile>> Writer::OpenExisting() {
  for (int tries = 0;; ++tries) {
    auto f = sys::OpenRegularAt(dir_.fd.get(), base_, O_WRONLY | O_APPEND, opts_.fileName);
    if (!f && errs::IsNotExist(f.error())) return std::nullopt;
    // Where only we can make names, what is there is kept as it is: an
    // operator's choice of owner is used, anything else refused and left alone.
    if (!dir_.othersCanCreate) {
      if (!f) return errs::Fail(f.error());
      return std::optional(std::move(*f));
    }
    struct stat st{};
    if (f) {
      st = f->st;
    } else if (!f.error().Is(sys::ErrRefused()) || tries == kMaxSetAsideTries) {
      return errs::Fail(f.error());
    } else if (::fstatat(dir_.fd.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;  // gone meanwhile: look again
    }
    std::string why = NotOurs(st, true);
    if (why.empty()) {
      if (f) return std::optional(std::move(*f));
      continue;  // swapped for a file of ours meanwhile: open that
    }
    if (auto s = SetAsideAt(why); !s) return errs::Fail(s.error());
    return std::nullopt;
  }
}

// Renames whatever stands at the file's name to a free name that says it was
// not ours. renameat follows nothing, and a name taken meanwhile is never
// replaced.
errs::Status Writer::SetAsideAt(const std::string& reason) {
  auto now = opts_.now ? opts_.now() : Clock::now();
  Clock::time_point t = std::chrono::floor<milliseconds>(now);
  // Bounded: each try passes at least one taken name by.
  for (int tries = 0;; ++tries, t += milliseconds(1)) {
    std::string aside = base_ + ".foreign-" + Stamp(t);
    if (tries < 1000 && ExistsAt(dir_.fd.get(), aside)) continue;
    auto s = sys::RenameNoReplaceAt(dir_.fd.get(), base_, aside);
    if (s) {
      if (opts_.onSetAside) {
        opts_.onSetAside({opts_.fileName, sys::JoinPath({sys::DirName(opts_.fileName), aside}), reason});
      }
      return {};
    }
    if (errs::IsNotExist(s.error())) return {};
    if (s.error().Errno() != EEXIST || tries >= 1000) {
      return errs::Fail(errs::Error::Wrap(s.error(), "rename aside " + opts_.fileName));
    }
  }
}

errs::Status Writer::RotateOpenFile() {
  Owner old{opts_.mode, ::geteuid(), ::getegid()};
  if (struct stat st{}; ::fstat(fd_.get(), &st) == 0) old = {st.st_mode, st.st_uid, st.st_gid};
  (void)fd_.Close();
  return RotateTo(old);
}

errs::Status Writer::RotateTo(const Owner& old) {
  if (auto s = OpenDir(); !s) return s;
  // A name taken between the look and the rename makes the next stamp the
  // backup's; a bounded number of tries, as each one skips at least one name.
  for (int tries = 0;; ++tries) {
    std::string backup = NextBackupName();
    auto s = sys::RenameNoReplaceAt(dir_.fd.get(), base_, sys::BaseName(backup));
    if (s || errs::IsNotExist(s.error())) break;
    if (s.error().Errno() != EEXIST || tries == 100) {
      return OpenFailure(errs::Error::Wrap(s.error(), "rotate " + opts_.fileName));
    }
  }
  return CreateFile(&old);
}

// Creates the file under its name, which must be free. Where others can make
// names, one planted between the look and the creation is renamed aside.
errs::Result<sys::Fd> Writer::CreateNew(mode_t mode) {
  constexpr int kFlags = O_WRONLY | O_APPEND;
  for (int tries = 0;; ++tries) {
    auto fd = sys::CreateNewAt(dir_.fd.get(), base_, kFlags, mode, opts_.fileName);
    if (fd || fd.error().Errno() != EEXIST || !dir_.othersCanCreate || tries == kMaxSetAsideTries) return fd;
    struct stat st{};
    if (::fstatat(dir_.fd.get(), base_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    std::string why = NotOurs(st, true);
    if (why.empty()) return fd;  // a file of ours: another writer of the same name
    if (auto s = SetAsideAt(why); !s) return errs::Fail(s.error());
  }
}

errs::Status Writer::CreateFile(const Owner* old) {
  mode_t mode = old ? (old->mode & 0777) : opts_.mode;
  if (auto s = OpenDir(); !s) return s;
  auto fd = CreateNew(mode);
  if (!fd && errs::IsNotExist(fd.error())) {
    // The directory was removed while we held it: resolve its path again, as
    // safely as the first time, and make it where it is missing.
    dir_ = {};
    if (auto s = OpenDir(); !s) return s;
    fd = CreateNew(mode);
  }
  if (!fd) return OpenFailure(fd.error());
  // The umask must not decide who may read the log. The owner is carried over
  // only where the system allows it; the file is still usable without.
  (void)::fchmod(fd->get(), mode);
  if (old) {
    if (auto owned = CarryOwner(fd->get(), old->uid, old->gid, opts_.fileName); !owned) {
      // The name is ours alone: it was created just now and has not been written.
      (void)::unlinkat(dir_.fd.get(), base_.c_str(), 0);
      return OpenFailure(owned.error());
    }
  }
  fd_ = std::move(*fd);
  size_ = 0;
  if (old || NeedsTidy(dir_.fd.get(), opts_)) WakeWorker();  // a rotation always leaves work
  return {};
}

std::string Writer::NextBackupName() {
  auto now = opts_.now ? opts_.now() : Clock::now();
  // Never reuse a stamp: two rotations within one millisecond, a clock set
  // back, or rotated files of an earlier run would otherwise be overwritten.
  Clock::time_point t = std::max<Clock::time_point>(std::chrono::floor<milliseconds>(now),
                                                   lastStamp_ + milliseconds(1));
  std::string name = BackupName(opts_.fileName, t);
  for (;;) {
    std::string base = sys::BaseName(name);
    if (!ExistsAt(dir_.fd.get(), base) && !ExistsAt(dir_.fd.get(), base + ".gz")) break;
    t += milliseconds(1);
    name = BackupName(opts_.fileName, t);
  }
  lastStamp_ = t;
  return name;
}

void Writer::WakeWorker() {
  // The worker's own descriptor: the writer may resolve the directory anew
  // while the worker still tidies the old one.
  sys::Fd dir(::fcntl(dir_.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return;  // No housekeeping until the next open or rotation.
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { WorkerLoop(); });
      // Named from here, so the name is there as soon as the work is handed over.
      (void)::pthread_setname_np(worker_.native_handle(), kWorkerName);
    } catch (const std::system_error&) {
      return;  // No housekeeping until a later open manages to start it.
    }
  }
  {
    std::lock_guard lock(tidyMu_);
    ++requested_;
    tidyDir_ = std::move(dir);
    tidyOthersCanCreate_ = dir_.othersCanCreate;
  }
  tidyWake_.notify_one();
}

void Writer::WorkerLoop() {
  LowerThreadPriority();
  sys::Fd dir;
  bool othersCanCreate = false;
  std::unique_lock lock(tidyMu_);
  for (;;) {
    // No timeout: an idle writer costs no wake-ups.
    tidyWake_.wait(lock, [this] { return stopping_ || requested_ != done_; });
    // Stopping with work pending still tidies, in the quick removal-only way.
    if (requested_ == done_) return;
    uint64_t target = requested_;
    if (tidyDir_.valid()) {
      dir = std::move(tidyDir_);
      othersCanCreate = tidyOthersCanCreate_;
    }
    lock.unlock();
    Tidy(opts_, dir.get(), othersCanCreate, stopping_, tidyReported_);
    lock.lock();
    done_ = target;
    tidyDone_.notify_all();
  }
}

void Writer::StopWorker() {
  if (!worker_.joinable()) return;
  {
    std::lock_guard lock(tidyMu_);
    stopping_ = true;
  }
  tidyWake_.notify_one();
  worker_.join();
  std::lock_guard lock(tidyMu_);
  stopping_ = false;
}

errs::Status Writer::Close() {
  std::lock_guard lock(mu_);
  if (fd_.valid()) (void)TakeBackStray();
  stray_ = 0;
  auto s = fd_.Close();
  StopWorker();
  if (!s) return errs::Fail(errs::Error::Wrap(s.error(), opts_.fileName));
  return {};
}

bool Writer::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(tidyMu_);
  return tidyDone_.wait_for(lock, timeout, [this] { return done_ == requested_; });
}

}  // namespace orvane::rotfile
