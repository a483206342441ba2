// URL helpers for the download client.
#pragma once

#include <string>
#include <string_view>

namespace orvane::urlutil {

// An https URL of `host` and `path` with the query "timestamp=<ns since the Unix
// epoch>", so that caches between us and the server never answer with a stale copy.
// The path is percent-escaped as a URL path and gets a leading "/" when it lacks one.
std::string MakeUniqueURL(std::string_view host, std::string_view path);

// Percent-escapes `path` for the path part of a URL: unreserved characters, "/" and
// the sub-delimiters a path may hold stay as they are; "?", "%", blanks and every
// other byte become %XX.
std::string EscapePath(std::string_view path);

}  // namespace orvane::urlutil
