// Marker-file checks shared by the platform detectors. Every check takes a
// file-system root that is prefixed to the absolute marker path: "" on a real host,
// a scratch directory in tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"

namespace tarn::env {

// True when the status of the path can be read, following symbolic links. Any
// failure, whatever its reason, counts as absent.
bool Exists(std::string_view fsRoot, std::string_view path);
// Like Exists, and the path (after symbolic links) is a directory.
bool IsDirectory(std::string_view fsRoot, std::string_view path);

inline constexpr std::string_view kServerTypeFile = "/etc/nx/servertype";

// What the server-type file says about the host.
struct ServerType {
  bool exists = false;
  // Empty when the file is empty, unreadable, or its first line (with its line end)
  // does not fit into 65,536 bytes.
  std::optional<std::string> firstLine;
};

// Reads the server-type file under the current environment's root directory. Fails
// only when the file exists but cannot be opened; the error carries the open error.
[[nodiscard]] orvane::errs::Result<ServerType> ReadServerType(std::string_view fsRoot);

}  // namespace tarn::env
