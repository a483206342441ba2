/*
 * Percent-encodes URL paths and builds https URLs whose query carries the current wall-clock time
 * in nanoseconds.
 */
#include "orvane-common/urlutil/urlutil.h"

#include <chrono>
#include <cstdint>

namespace orvane::urlutil {

namespace {

bool KeepInPath(unsigned char c) {
  // Letters, digits, "-_.~" and the listed delimiters, '/' included, are kept. Every other byte,
  // including each non-ASCII byte, is encoded.
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '_': case '.': case '~':
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Two uppercase hex digits per byte, high nibble first, so a space becomes %20.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string MakeUniqueURL(std::string_view host, std::string_view path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  std::string url = "https://";
  url += host;
  // A slash is added only when the path lacks one, so "x" and "/x" give the same URL path.
  if (!path.starts_with('/')) url += '/';
  url += EscapePath(path);
  url += "?timestamp=";
  url += std::to_string(ns);
  return url;
}

}  // namespace orvane::urlutil
