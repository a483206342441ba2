#include "internal/pkg/futil/futil.h"

#include <fcntl.h>

#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "orvane-common/sys/sys.h"

namespace tarn::futil {

using orvane::errs::Error;

namespace {

// Bytes after this are never looked at: a state file holds one short number.
constexpr size_t kMaxBytes = 100;

Error numError(std::string_view text, const Error& reason) {
  return Error::WithCause(fmt::format("parsing {:?}: {}", text, reason.Text()), reason);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const Error& ErrSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

IntResult ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return {0, numError(text, ErrSyntax())};

  // Accumulate the magnitude as unsigned so that the minimum value, whose
  // magnitude exceeds the maximum, is still representable.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return {0, numError(text, ErrSyntax())};
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (overflow || magnitude > (limit - d) / 10) {
      overflow = true;
      continue;  // keep scanning: a later bad character is a syntax error, not a range error
    }
    magnitude = magnitude * 10 + d;
  }
  if (overflow) {
    const int64_t nearest = negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return {nearest, numError(text, ErrRange())};
  }
  if (negative) return {static_cast<int64_t>(~magnitude + 1), Error()};
  return {static_cast<int64_t>(magnitude), Error()};
}

IntResult ParseInt(const std::string& path) {
  orvane::sys::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {0, Error::FromErrno(errno, "open " + path)};

  char buf[kMaxBytes];
  size_t have = 0;
  while (have < kMaxBytes) {
    auto n = orvane::sys::ReadSome(fd.get(), buf + have, kMaxBytes - have);
    if (!n) return {0, Error::FromErrno(n.error().Errno(), "read " + path)};
    if (*n == 0) break;
    have += *n;
  }
  if (have == 0) return {0, Error::New("empty file")};
  return ParseDecimal(trimSpace(std::string_view(buf, have)));
}

}  // namespace tarn::futil
