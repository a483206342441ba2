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
#include <system_error>
#include <vector>

#include <fmt/format.h>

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

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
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
std::vector<Backup> ScanBackups(const NameParts& n) {
  std::map<std::string, Backup, std::greater<>> byStamp;
  DIR* d = ::opendir(n.dir.empty() ? "." : n.dir.c_str());
  if (d == nullptr) return {};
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

// Gzips `src` into `dst` with the same permission bits and owner. False when it
// failed or was abandoned; `dst` is then removed and `src` left for a later try.
bool CompressFile(const std::string& src, const std::string& dst, const std::atomic<bool>& stop) {
  sys::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!in.valid() || ::fstat(in.get(), &st) != 0) return false;
  sys::Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 0777));
  if (!out.valid()) return false;
  (void)::fchmod(out.get(), st.st_mode & 0777);
  (void)::fchown(out.get(), st.st_uid, st.st_gid);

  z_stream z{};
  // The fastest level: a capture at full speed rotates many times a second and
  // the worker competes with it for the processor.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ::unlink(dst.c_str());
    return false;
  }
  std::vector<unsigned char> ibuf(64 * 1024), obuf(64 * 1024);
  bool ok = true;
  for (int flush = Z_NO_FLUSH; ok && flush != Z_FINISH;) {
    if (stop.load(std::memory_order_relaxed)) {
      ok = false;
      break;
    }
    auto n = sys::ReadSome(in.get(), reinterpret_cast<char*>(ibuf.data()), ibuf.size());
    if (!n) {
      ok = false;
      break;
    }
    flush = *n == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = ibuf.data();
    z.avail_in = static_cast<uInt>(*n);
    do {
      z.next_out = obuf.data();
      z.avail_out = static_cast<uInt>(obuf.size());
      int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) ok = false;
      std::string_view chunk(reinterpret_cast<const char*>(obuf.data()), obuf.size() - z.avail_out);
      if (ok && !sys::WriteAll(out.get(), chunk)) ok = false;
    } while (ok && z.avail_out == 0);
  }
  deflateEnd(&z);
  if (!ok || !out.Close()) {
    ::unlink(dst.c_str());
    return false;
  }
  return true;
}

// Removes rotated files beyond the newest `keep` and, when asked, gzips the
// rest one by one, newest first, rescanning after each so that files rotated
// meanwhile are counted before time is spent compressing them. Once `stop` is
// set it only removes, in one more pass that sees every rotation: that is
// quick, and a closed writer must not leave a burst of rotations on the disk.
void Tidy(const Options& o, const std::atomic<bool>& stop) {
  NameParts n = SplitName(o.fileName);
  size_t keep = o.backups > 0 ? static_cast<size_t>(o.backups) : 0;
  for (;;) {
    bool last = stop.load();
    std::vector<Backup> backups = ScanBackups(n);
    for (size_t i = keep; i < backups.size(); ++i) {
      std::string path = n.dir + n.stem + "-" + backups[i].stamp + n.ext;
      if (backups[i].plain) ::unlink(path.c_str());
      if (backups[i].gz) ::unlink((path + ".gz").c_str());
    }
    if (last || !o.compress) return;
    if (stop.load()) continue;
    backups.resize(std::min(keep, backups.size()));
    auto it = std::find_if(backups.begin(), backups.end(), [](const Backup& b) { return b.plain; });
    if (it == backups.end()) return;
    std::string path = n.dir + n.stem + "-" + it->stamp + n.ext;
    if (!CompressFile(path, path + ".gz", stop)) {
      // A failure is left to the next rotation rather than retried forever.
      if (stop.load()) continue;
      return;
    }
    if (::unlink(path.c_str()) != 0) return;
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

Writer::Writer(Options opts) : opts_(std::move(opts)) {}

Writer::~Writer() { (void)Close(); }

std::string Writer::BackupName(std::string_view fileName, Clock::time_point t) {
  NameParts n = SplitName(fileName);
  return n.dir + n.stem + "-" + Stamp(t) + n.ext;
}

errs::Status Writer::Write(std::string_view data) {
  if (data.empty()) return {};
  auto len = static_cast<int64_t>(data.size());
  if (len > opts_.maxSize) {
    return errs::Fail(
        fmt::format("write length {} exceeds maximum file size {}", len, opts_.maxSize));
  }
  std::lock_guard lock(mu_);
  if (!fd_.valid()) {
    if (auto s = OpenForWrite(data.size()); !s) return s;
  } else if (size_ + len > opts_.maxSize) {
    if (auto s = RotateOpenFile(); !s) return s;
  }
  if (auto s = sys::WriteAll(fd_.get(), data); !s) {
    // The size is unknown after a failed write; the next write looks afresh.
    fd_.Reset();
    return errs::FailErrno(s.error().Errno(), "write " + opts_.fileName);
  }
  size_ += len;
  return {};
}

errs::Status Writer::OpenForWrite(size_t len) {
  struct stat st{};
  if (::stat(opts_.fileName.c_str(), &st) != 0) {
    if (errno != ENOENT) return errs::FailErrno(errno, "stat " + opts_.fileName);
    return CreateFile(nullptr);
  }
  if (st.st_size + static_cast<int64_t>(len) >= opts_.maxSize) {
    return RotateTo(Owner{st.st_mode, st.st_uid, st.st_gid});
  }
  sys::Fd fd(::open(opts_.fileName.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.valid()) return errs::FailErrno(errno, "open " + opts_.fileName);
  fd_ = std::move(fd);
  size_ = st.st_size;
  WakeWorker();
  return {};
}

errs::Status Writer::RotateOpenFile() {
  Owner old{opts_.mode, ::geteuid(), ::getegid()};
  if (struct stat st{}; ::fstat(fd_.get(), &st) == 0) old = {st.st_mode, st.st_uid, st.st_gid};
  (void)fd_.Close();
  return RotateTo(old);
}

errs::Status Writer::RotateTo(const Owner& old) {
  std::string backup = NextBackupName();
  if (::rename(opts_.fileName.c_str(), backup.c_str()) != 0 && errno != ENOENT) {
    return errs::FailErrno(errno, fmt::format("rename {} to {}", opts_.fileName, backup));
  }
  return CreateFile(&old);
}

errs::Status Writer::CreateFile(const Owner* old) {
  mode_t mode = old ? (old->mode & 0777) : opts_.mode;
  const char* name = opts_.fileName.c_str();
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC;
  sys::Fd fd(::open(name, kFlags, mode));
  if (!fd.valid() && errno == ENOENT) {
    if (auto s = sys::MkdirAll(sys::DirName(opts_.fileName), 0755); !s) return s;
    fd = sys::Fd(::open(name, kFlags, mode));
  }
  if (!fd.valid()) return errs::FailErrno(errno, "open " + opts_.fileName);
  // The umask must not decide who may read the log. The owner is carried over
  // only where the system allows it; the file is still usable without.
  (void)::fchmod(fd.get(), mode);
  if (old) (void)::fchown(fd.get(), old->uid, old->gid);
  fd_ = std::move(fd);
  size_ = 0;
  WakeWorker();
  return {};
}

std::string Writer::NextBackupName() {
  auto now = opts_.now ? opts_.now() : Clock::now();
  // Never reuse a stamp: two rotations within one millisecond, a clock set
  // back, or rotated files of an earlier run would otherwise be overwritten.
  Clock::time_point t = std::max<Clock::time_point>(std::chrono::floor<milliseconds>(now),
                                                   lastStamp_ + milliseconds(1));
  std::string name = BackupName(opts_.fileName, t);
  while (Exists(name) || Exists(name + ".gz")) {
    t += milliseconds(1);
    name = BackupName(opts_.fileName, t);
  }
  lastStamp_ = t;
  return name;
}

void Writer::WakeWorker() {
  if (!worker_.joinable()) {
    try {
      worker_ = std::thread([this] { WorkerLoop(); });
    } catch (const std::system_error&) {
      return;  // No housekeeping until a later open manages to start it.
    }
  }
  {
    std::lock_guard lock(tidyMu_);
    ++requested_;
  }
  tidyWake_.notify_one();
}

void Writer::WorkerLoop() {
  (void)::pthread_setname_np(::pthread_self(), kWorkerName);
  LowerThreadPriority();
  std::unique_lock lock(tidyMu_);
  for (;;) {
    // No timeout: an idle writer costs no wake-ups.
    tidyWake_.wait(lock, [this] { return stopping_ || requested_ != done_; });
    // Stopping with work pending still tidies, in the quick removal-only way.
    if (requested_ == done_) return;
    uint64_t target = requested_;
    lock.unlock();
    Tidy(opts_, stopping_);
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
