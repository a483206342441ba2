#include "internal/pkg/archive/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/pkg/archive/beneath.h"
#include "internal/pkg/archive/gzip.h"
#include "internal/pkg/archive/header_tap.h"

namespace tarn::archive {

namespace {

using orvane::sys::Fd;

// Big enough that libarchive hands file data straight out of this buffer.
constexpr size_t kChunk = 256 * 1024;

// Root may fill the reserved blocks too, so nothing but this keeps a package from
// filling the file system of the temporary directory.
constexpr unsigned kMinFreePercent = 5;

// Nesting an archive may ask for. Tools that walk a tree hold a descriptor or a
// stack frame per level, so an unbounded depth is work nobody has vouched for.
constexpr size_t kMaxLevels = 64;

struct Source {
  GzipReader* gz;
  std::vector<char> buf = std::vector<char>(kChunk);
  HeaderTap tap;
  errs::Error err;   // the stream's own failure, kept to report instead of libarchive's text
  bool ended = false;
};

la_ssize_t ReadCallback(struct archive* a, void* client, const void** buffer) {
  auto* src = static_cast<Source*>(client);
  src->tap.Retire(archive_filter_bytes(a, 0));
  auto n = src->gz->Read(src->buf.data(), src->buf.size());
  if (!n) {
    src->err = n.error();
    archive_set_error(a, EIO, "%s", src->err.Text().c_str());
    return -1;
  }
  if (*n == 0) src->ended = true;
  src->tap.Fed(std::string_view(src->buf.data(), *n));
  *buffer = src->buf.data();
  return static_cast<la_ssize_t>(*n);
}

struct ArchiveFree {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<struct archive, ArchiveFree>;

// The failure behind a libarchive error: the stream's own error, a cut archive,
// or libarchive's description of a damaged one.
errs::Error ReadError(struct archive* a, const Source& src) {
  if (src.err) return src.err;
  if (src.ended) return errs::UnexpectedEndOfData();
  const char* text = archive_error_string(a);
  return errs::Error::New(fmt::format("read tar archive: {}", text != nullptr ? text : "unknown error"));
}

enum class Kind { kFile, kDirectory, kSymlink };

// What an entry is, by its own type flag. libarchive's reading of the entry must
// agree, so that both looked at the same header.
errs::Result<Kind> KindOf(std::optional<unsigned char> type, struct archive_entry* e, const std::string& name) {
  auto damaged = [] { return errs::Fail("read tar archive: damaged entry headers"); };
  if (!type) return damaged();
  const bool slash = name.ends_with('/');
  const auto filetype = archive_entry_filetype(e);
  // libarchive itself reads a regular entry whose name ends in "/" as a directory.
  const bool reg = filetype == AE_IFREG || (slash && filetype == AE_IFDIR);
  switch (*type) {
    case '0':
      if (!reg) return damaged();
      return Kind::kFile;
    case '\0':
      if (!reg) return damaged();
      return slash ? Kind::kDirectory : Kind::kFile;
    case '2':
      if (filetype != AE_IFLNK) return damaged();
      return Kind::kSymlink;
    case '5':
      if (filetype != AE_IFDIR) return damaged();
      return Kind::kDirectory;
    default:
      return errs::Fail(fmt::format("unsupported entry type: {}", static_cast<unsigned>(*type)));
  }
}

// The size a regular file entry declares: sparse files count at their full size.
uint64_t DeclaredSize(struct archive_entry* e) {
  if (!archive_entry_size_is_set(e) || archive_entry_size(e) < 0) return 0;
  return static_cast<uint64_t>(archive_entry_size(e));
}

// Counts what the archive puts on disk against the limits and the free space.
class Budget {
 public:
  Budget(const UnpackLimits& limits, int dirfd, const std::string& dest)
      : limits_(limits), dirfd_(dirfd), dest_(dest) {}

  // Admits one more entry of `size` bytes, or says which bound it would pass.
  errs::Status Admit(uint64_t size) {
    if (entries_ >= limits_.max_entries) {
      return errs::Fail(fmt::format("package exceeds the unpacking limit of {} entries", limits_.max_entries));
    }
    if (size > limits_.max_bytes - bytes_) {
      return errs::Fail(fmt::format("package exceeds the unpacking limit of {} bytes", limits_.max_bytes));
    }
    if (auto s = KeepsFreeSpace(size); !s) return s;
    ++entries_;
    bytes_ += size;
    return {};
  }

 private:
  errs::Status KeepsFreeSpace(uint64_t size) const {
    struct statvfs st{};
    if (::fstatvfs(dirfd_, &st) != 0) return errs::FailErrno(errno, "statvfs " + dest_);
    const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // A file system that keeps no block count cannot be judged.
    if (st.f_blocks == 0 || unit == 0) return {};
    const uint64_t reserve = st.f_blocks / 100 * kMinFreePercent + st.f_blocks % 100 * kMinFreePercent / 100;
    const uint64_t blocks = size / unit + (size % unit != 0 ? 1 : 0);
    if (st.f_bfree < reserve || st.f_bfree - reserve < blocks) {
      return errs::Fail(fmt::format("package exceeds the free space of {}: less than {}% of its file system "
                                    "would be left",
                                    dest_, kMinFreePercent));
    }
    return {};
  }

  const UnpackLimits limits_;
  const int dirfd_;
  const std::string& dest_;
  uint64_t entries_ = 0;
  uint64_t bytes_ = 0;
};

// Refuses an entry whose clean path has more elements than kMaxLevels.
errs::Status WithinLevels(const std::string& name) {
  const std::string clean = orvane::sys::CleanPath(name);
  const size_t levels = clean == "." ? 0 : static_cast<size_t>(std::count(clean.begin(), clean.end(), '/')) + 1;
  if (levels <= kMaxLevels) return {};
  return errs::Fail(fmt::format("package exceeds the unpacking limit of {} levels", kMaxLevels));
}

errs::Status CopyData(struct archive* a, const Source& src, int fd, uint64_t declared) {
  int64_t pos = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return errs::Fail(ReadError(a, src));
    // A sparse map may point anywhere; what reaches the disk stays within the
    // size the entry declared, which is what the limits counted.
    if (offset < 0 || static_cast<uint64_t>(offset) > declared || size > declared - static_cast<uint64_t>(offset)) {
      return errs::Fail("read tar archive: entry data beyond its declared size");
    }
    // Sparse entries skip over holes.
    if (offset != pos && ::lseek(fd, offset, SEEK_SET) < 0) return errs::FailErrno(errno, "seek");
    auto w = orvane::sys::WriteAll(fd, std::string_view(static_cast<const char*>(buf), size));
    if (!w) return w;
    pos = offset + static_cast<int64_t>(size);
  }
  if (declared > static_cast<uint64_t>(pos) && ::ftruncate(fd, static_cast<off_t>(declared)) != 0) {
    return errs::FailErrno(errno, "truncate");
  }
  return {};
}

errs::Status ExtractEntry(struct archive* a, const Source& src, Beneath& dir, Budget& budget,
                          struct archive_entry* e, Kind kind, const std::string& name) {
  std::string rel = orvane::sys::CleanPath(name);
  auto unsafe = [&](const errs::Error& cause) {
    return errs::Fail(errs::Error::WithCause(fmt::format("unsafe file name: {}", name), cause));
  };
  switch (kind) {
    case Kind::kFile: {
      // Only the permission bits: set-user-ID and friends from a package are never applied.
      auto fd = dir.CreateFile(rel, archive_entry_perm(e) & 0777);
      if (!fd) return fd.error().Is(EscapeError()) ? unsafe(fd.error()) : errs::Fail(fd.error());
      // libarchive frames a regular entry whose name ends in "/" as a directory
      // without data; the file stays empty.
      return CopyData(a, src, fd->get(), archive_entry_filetype(e) == AE_IFDIR ? 0 : DeclaredSize(e));
    }
    case Kind::kDirectory: {
      // Parents the entry makes count as entries of their own.
      auto s = dir.MakeDirAll(rel, [&] { return budget.Admit(0); });
      if (!s && s.error().Is(EscapeError())) return unsafe(s.error());
      return s;
    }
    case Kind::kSymlink: {
      const char* target = archive_entry_symlink(e);
      auto s = dir.Symlink(rel, target != nullptr ? target : "");
      if (!s && s.error().Is(EscapeError())) return unsafe(s.error());
      return s;
    }
  }
  return {};
}

}  // namespace

bool isSafeName(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  bool has_dots = false;
  for (size_t i = 0; i <= name.size();) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view elem = name.substr(i, j - i);
    if (elem == "." || elem == "..") has_dots = true;
    i = j + 1;
  }
  std::string checked = has_dots ? orvane::sys::CleanPath(name) : std::string(name);
  return checked != ".." && !checked.starts_with("../");
}

errs::Status TarGzExtract(orvane::sys::Reader& src, int destFd, const std::string& dest,
                          const UnpackLimits& limits, const ExtractOptions& options) {
  auto gz = GzipReader::Open(src);
  if (!gz) return errs::Fail(gz.error());
  auto dir = Beneath::Open(destFd, dest, options.forceDescriptorWalk);
  if (!dir) return errs::Fail(dir.error());

  Source source{gz->get()};
  Archive a(archive_read_new());
  if (!a) return errs::Fail("read tar archive: out of memory");
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &source, nullptr, ReadCallback, nullptr) != ARCHIVE_OK) {
    return errs::Fail(ReadError(a.get(), source));
  }
  Budget budget(limits, dir->fd(), dest);
  for (bool first = true;; first = false) {
    // Skip what is left of the previous entry first, so that the next entry's
    // headers start where libarchive stands now.
    if (!first && archive_read_data_skip(a.get()) != ARCHIVE_OK) return errs::Fail(ReadError(a.get(), source));
    source.tap.Expect(archive_filter_bytes(a.get(), 0));
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return {};
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return errs::Fail(ReadError(a.get(), source));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw != nullptr ? raw : "";
    if (!isSafeName(name)) return errs::Fail(fmt::format("unsafe file name: {}", name));
    auto kind = KindOf(source.tap.Type(), e, name);
    if (!kind) return errs::Fail(kind.error());
    if (auto s = WithinLevels(name); !s) return s;
    if (auto s = budget.Admit(*kind == Kind::kFile ? DeclaredSize(e) : 0); !s) return s;
    if (auto s = ExtractEntry(a.get(), source, *dir, budget, e, *kind, name); !s) return s;
  }
}

}  // namespace tarn::archive
