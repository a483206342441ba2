// The test seam of the process library. Test targets only.
#pragma once

#include "orvane-common/proc/pidfd_support.h"

namespace orvane::proc::testing {

// Whether the kernel has pidfd_open is learned once per process. For one scope,
// children are started and watched as on a kernel without it (when `lacking`),
// and at the end of the scope what the process knew before comes back.
class ScopedKernelWithoutPidfd {
 public:
  explicit ScopedKernelWithoutPidfd(bool lacking = true)
      : saved_(internal::kernelLacksPidfd().exchange(lacking || internal::kernelLacksPidfd().load())) {}
  ~ScopedKernelWithoutPidfd() { internal::kernelLacksPidfd().store(saved_); }
  ScopedKernelWithoutPidfd(const ScopedKernelWithoutPidfd&) = delete;
  ScopedKernelWithoutPidfd& operator=(const ScopedKernelWithoutPidfd&) = delete;

 private:
  bool saved_;
};

}  // namespace orvane::proc::testing
