// The package unpacker. An input that starts like gzip is unpacked as it is; any
// other input is taken as a tar stream and gzip-compressed first, so that mutations
// reach the tar reader instead of failing the checksum. Each input is unpacked twice
// (openat2 and the descriptor walk of older kernels) into a fresh directory, and
// after each pass nothing may exist outside it and nothing but regular files,
// directories and symbolic links inside it.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "internal/pkg/archive/archive.h"

namespace {

namespace fs = std::filesystem;

class MemoryReader : public orvane::sys::Reader {
 public:
  explicit MemoryReader(std::string_view data) : data_(data) {}
  orvane::errs::Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min(len, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

std::string Gzip(std::string_view tar) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&z, tar.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(tar.data()));
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// <private dir>/{sentinel, outer/{sentinel, unpack}}: an escape by one or two
// levels lands beside a sentinel, where the check below sees it.
struct Layout {
  fs::path top, outer, unpack;
};
constexpr std::string_view kSentinel = "untouched\n";
// The built-in Installer.MaxUnpackedSize and MaxEntries.
constexpr tarn::archive::UnpackLimits kLimits{uint64_t{4} << 30, 100000};

const Layout& Dirs() {
  static const Layout layout = [] {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/archive-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    Layout l{tmpl, fs::path(tmpl) / "outer", fs::path(tmpl) / "outer" / "unpack"};
    fs::create_directories(l.unpack);
    for (const fs::path& dir : {l.top, l.outer}) {
      orvane::sys::Fd fd(::open((dir / "sentinel").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (!fd.valid() || !orvane::sys::WriteAll(fd.get(), kSentinel)) std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(Dirs().top, ec);
    });
    return l;
  }();
  return layout;
}

std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename());
  return names;
}

bool SentinelIntact(const fs::path& dir) {
  struct stat st {};
  if (::lstat((dir / "sentinel").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != static_cast<off_t>(kSentinel.size()) || st.st_nlink != 1) {
    return false;
  }
  char buf[16] = {};
  orvane::sys::Fd fd(::open((dir / "sentinel").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  return fd.valid() && ::read(fd.get(), buf, sizeof buf) == static_cast<ssize_t>(kSentinel.size()) &&
         std::string_view(buf, kSentinel.size()) == kSentinel;
}

void CheckConfined(const Layout& l) {
  static const std::set<std::string> kTop{"sentinel", "outer"}, kOuter{"sentinel", "unpack"};
  if (Names(l.top) != kTop || Names(l.outer) != kOuter) std::abort();
  if (!SentinelIntact(l.top) || !SentinelIntact(l.outer)) std::abort();
  struct stat st {};
  if (::lstat(l.unpack.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) std::abort();
  // Inside: only what a package may hold, never a hard link, set-ID bit or device.
  for (const auto& e : fs::recursive_directory_iterator(l.unpack)) {
    if (::lstat(e.path().c_str(), &st) != 0) std::abort();
    bool allowed = S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
    if (!allowed || (st.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) std::abort();
  }
}

// Empties the unpack directory without following any link in it.
void Clear(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string gz = input.starts_with("\x1f\x8b") ? std::string(input) : Gzip(input);
  const Layout& l = Dirs();
  for (bool walk : {false, true}) {
    MemoryReader src(gz);
    tarn::archive::ExtractOptions options{.forceDescriptorWalk = walk};
    orvane::sys::Fd unpack(::open(l.unpack.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!unpack.valid()) std::abort();
    (void)tarn::archive::TarGzExtract(src, unpack.get(), l.unpack, kLimits, options);
    CheckConfined(l);
    Clear(l.unpack);
  }
  return 0;
}
