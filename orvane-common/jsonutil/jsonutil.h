// Reading small JSON files into records without exposing the parser's types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvane-common/errs/errs.h"

namespace orvane::jsonutil {

// Files read here are small documents; anything of this size or more is refused.
inline constexpr int64_t kMaxFileSize = 1 << 20;
// Containers nested deeper than this are refused: the reader's tree costs far
// more memory per level than the text does, and freeing it recurses.
inline constexpr int kMaxDepth = 64;

// The error of a document nested deeper than kMaxDepth.
const errs::Error& MaxDepthExceeded();

// The text members of one JSON object a caller wants: member name and where to store it.
using TextMembers = std::vector<std::pair<std::string_view, std::string*>>;

// Reads the whole file; fails with "read limit exceeded" at kMaxFileSize bytes or more.
// Its directory is resolved with sys::ResolveDir and the file opened beneath it as
// ioutl::ReadRegularAt does, since the file may lie where another user can write.
// An open error is returned as it is, so callers can test errs::IsNotExist.
[[nodiscard]] errs::Result<std::string> ReadFile(const std::string& path);

// Parses exactly one JSON value (white space around it allowed, nested at most
// kMaxDepth deep) and stores the wanted members of it. Members are matched by
// exact name first, then without regard to letter case; unknown members are
// ignored, null leaves the target unchanged.
[[nodiscard]] errs::Status Unmarshal(std::string_view data, const TextMembers& members);

// ReadFile followed by Unmarshal.
[[nodiscard]] errs::Status UnmarshalFile(const std::string& path, const TextMembers& members);

// ASCII case-insensitive equality, the way member names are matched.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace orvane::jsonutil
