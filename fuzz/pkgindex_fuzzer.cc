// The package index ("current.json") as the update service decodes it from the
// download body, and the installed package's version file as UnmarshalFile reads it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/pkg/config/pkgversion.h"
#include "internal/pkg/services/selfupdate/service_impl.h"
#include "orvane-common/sys/sys.h"

namespace {

// A download body that arrives in pieces of `chunk` bytes, so that the decoder's
// buffer boundaries fall anywhere.
class ChunkedReader : public orvane::sys::Reader {
 public:
  ChunkedReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  orvane::errs::Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min({len, chunk_, data_.size()});
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

// A private directory for the version file, removed when the fuzzer exits.
class Scratch {
 public:
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/pkgindex-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string File() const { return dir_ + "/package.json"; }

 private:
  std::string dir_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first byte picks the size of the pieces the body arrives in (1 to 4096).
  size_t chunk = size > 0 ? 1 + (static_cast<size_t>(data[0]) * 16) % 4096 : 4096;
  ChunkedReader body(text, chunk);
  auto info = tarn::services::selfupdate::decodePackageInfo(body);
  if (info) (void)info->isEncrypted();

  static const Scratch scratch;
  const std::string path = scratch.File();
  {
    orvane::sys::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd.valid() || !orvane::sys::WriteAll(fd.get(), text)) std::abort();
  }
  (void)tarn::config::readPackageVersion(path);
  return 0;
}
