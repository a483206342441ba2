// Reading helpers over sys::Reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

}  // namespace orvane::ioutl
