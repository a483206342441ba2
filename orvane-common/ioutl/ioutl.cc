#include "orvane-common/ioutl/ioutl.h"

#include <algorithm>

namespace orvane::ioutl {

const errs::Error& ReadLimitExceeded() {
  static const errs::Error e = errs::Error::New("read limit exceeded");
  return e;
}

errs::Result<size_t> LimitedReader::Read(char* buf, size_t len) {
  if (N <= 0) return errs::Fail(ReadLimitExceeded());
  len = std::min(len, static_cast<size_t>(N));
  auto n = R->Read(buf, len);
  if (!n) return n;
  N -= static_cast<int64_t>(*n);
  return n;
}

errs::Result<std::string> ReadAll(sys::Reader& r) {
  constexpr size_t kChunk = 32 * 1024;
  std::string out;
  for (;;) {
    size_t used = out.size();
    out.resize(used + kChunk);
    auto n = r.Read(out.data() + used, kChunk);
    if (!n) return errs::Fail(n.error());
    out.resize(used + *n);
    if (*n == 0) return out;
  }
}

}  // namespace orvane::ioutl
