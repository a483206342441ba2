// Whether the kernel offers pidfd_open. Apart from proc.cc only the test seam
// (proc_testing.h) reaches it.
#pragma once

#include <atomic>

namespace orvane::proc::internal {

// Set once pidfd_open answered ENOSYS: the kernel will not learn it later, and
// every child from then on is watched by the fallback.
std::atomic<bool>& kernelLacksPidfd();

}  // namespace orvane::proc::internal
