// Unpacking of gzip-compressed tar packages into a directory, confined to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orvane-common/errs/errs.h"
#include "orvane-common/sys/sys.h"

namespace tarn::archive {

namespace errs = orvane::errs;

// Bounds on what one archive may put on disk before anything vouches for it.
struct UnpackLimits {
  uint64_t max_bytes = 0;    // sum of the regular files' declared sizes, sparse ones at full size
  uint64_t max_entries = 0;  // files, directories (parents a directory entry makes too) and links
};

struct ExtractOptions {
  // Resolve paths one descriptor at a time with O_NOFOLLOW instead of with openat2,
  // as on kernels older than 5.6; lets tests cover that path on any kernel.
  bool forceDescriptorWalk = false;
};

// Unpacks the gzip-compressed tar stream `src` into the directory open at `destFd`
// (borrowed), which `dest` names in messages; nothing is looked up by that name.
// Regular files (type '0', or NUL without a trailing slash), directories ('5', or
// NUL with a trailing slash) and symbolic links ('2') are created; extended and
// long-name headers ('x', 'g', 'L', 'K') belong to the entry they precede; every
// other entry type fails with "unsupported entry type: <type byte in decimal>". A
// name that escapes the directory or any path through a symbolic link fails with
// "unsafe file name: <name>". Nesting deeper than 64 levels (a clean path of more
// elements), passing `limits`, or leaving less than 5 % of the file system free,
// fails with "package exceeds ..." before the entry is written.
// Reading stops at the archive's end marker.
[[nodiscard]] errs::Status TarGzExtract(orvane::sys::Reader& src, int destFd, const std::string& dest,
                                        const UnpackLimits& limits, const ExtractOptions& options = {});

// The name rule of the unpacker: not empty, not absolute, and not climbing out of
// the destination once "." and ".." elements are resolved.
bool isSafeName(std::string_view name);

}  // namespace tarn::archive
