/*
 * Provides bounded reading. LimitedReader caps the total bytes taken from its source, and ReadAll
 * drains any reader into a string. ReadRegularAt combines them with sys::OpenRegularAt to read a
 * file whole under a size limit. Going over the limit is reported with the shared
 * ReadLimitExceeded error, so callers can test for it by identity.
 */
#include "orvane-common/ioutl/ioutl.h"

#include <fcntl.h>

#include <algorithm>

#include "orvane-common/sys/dirfile.h"

namespace orvane::ioutl {

const errs::Error& ReadLimitExceeded() {
  static const errs::Error e = errs::Error::New("read limit exceeded");
  return e;
}

errs::Result<size_t> LimitedReader::Read(char* buf, size_t len) {
  // A zero or negative allowance fails without calling the source, so the read after the allowance
  // is spent reports the input as too large.
  if (N <= 0) return errs::Fail(ReadLimitExceeded());
  // Ask for no more than the allowance left; for example len 64 with N 10 requests 10 bytes.
  len = std::min(len, static_cast<size_t>(N));
  auto n = R->Read(buf, len);
  // A source error is passed on and leaves N unchanged.
  if (!n) return n;
  N -= static_cast<int64_t>(*n);
  return n;
}

errs::Result<std::string> ReadAll(sys::Reader& r) {
  constexpr size_t kChunk = 32 * 1024;
  std::string out;
  for (;;) {
    size_t used = out.size();
    // Grow by a whole chunk, read into the new space, then shrink back to the bytes actually read.
    out.resize(used + kChunk);
    auto n = r.Read(out.data() + used, kChunk);
    if (!n) return errs::Fail(n.error());
    out.resize(used + *n);
    // A zero-byte read is taken as the end of the data.
    if (*n == 0) return out;
  }
}

errs::Result<std::string> ReadRegularAt(int dir, const std::string& name, int64_t limit, std::string_view shown) {
  auto tooLarge = [&] {
    return errs::Fail(errs::Error::WithCause(
        "read " + std::string(shown) + ": more than " + std::to_string(limit) + " bytes", ReadLimitExceeded()));
  };
  auto file = sys::OpenRegularAt(dir, name, O_RDONLY, shown);
  if (!file) return errs::Fail(file.error());
  // A file that already claims more than the limit is refused without reading.
  if (file->st.st_size > limit) return tooLarge();
  // The size seen at the open is no bound: the file may still grow.
  sys::FdReader reader(file->fd.get());
  // One byte past the limit lets a file of exactly limit bytes reach its end: with limit 100 the
  // allowance is 101, and a 100-byte file ends with 1 left, while a 101-byte file spends it all
  // and fails.
  LimitedReader limited(reader, limit + 1);
  auto data = ReadAll(limited);
  if (!data) {
    // Running out of allowance means the file held more than limit bytes after all, so it gets the
    // same refusal as the size check.
    if (data.error().Is(ReadLimitExceeded())) return tooLarge();
    // Any other read error becomes an errno error labelled with the shown name.
    return errs::FailErrno(data.error().Errno(), "read " + std::string(shown));
  }
  return data;
}

}  // namespace orvane::ioutl
