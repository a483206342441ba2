// Reading helpers over sys::Reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace orvane::ioutl {

// The fixed error of a LimitedReader whose allowance is used up: "read limit exceeded".
const errs::Error& ReadLimitExceeded();

// Reads at most N bytes in total from R. Unlike a plain truncating reader it fails once
// the allowance is spent, so reading to the end of an input of exactly N bytes fails:
// the input is too large whenever its end cannot be seen within N bytes.
struct LimitedReader : sys::Reader {
  LimitedReader(sys::Reader& r, int64_t n) : R(&r), N(n) {}
  [[nodiscard]] errs::Result<size_t> Read(char* buf, size_t len) override;

  sys::Reader* R;  // not owned
  int64_t N;       // bytes still allowed
};

// Reads `r` until it reports the end of its data.
[[nodiscard]] errs::Result<std::string> ReadAll(sys::Reader& r);

// Reads the entry `name` of the directory `dir` whole, for a file that someone
// else may have put there: it is opened as sys::OpenRegularAt opens it (no link
// followed, no FIFO or device waited on, only a regular file of one link), and
// a file of more than `limit` bytes is refused ("read <shown>: more than N
// bytes", which Is ReadLimitExceeded) after reading at most one byte past the
// limit, however large it claims to be or grows. Open errors are returned as
// they are, so callers can test errs::IsNotExist.
[[nodiscard]] errs::Result<std::string> ReadRegularAt(int dir, const std::string& name, int64_t limit,
                                                      std::string_view shown);

}  // namespace orvane::ioutl
