#include "cmd/runtarn/idle_memory.h"

#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_PAGEOUT
#define MADV_PAGEOUT 21
#endif

namespace runtarn {

namespace {

// Pages out every loaded object's segments that are never written. The kernel
// skips pages another process also maps, so shared libraries stay resident for
// everyone else; nothing is lost, as these pages are clean copies of the files.
int pageOutReadOnlySegments(dl_phdr_info* info, size_t, void*) {
  static const uintptr_t kPage = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    const uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(kPage - 1);
    const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + kPage - 1) & ~(kPage - 1);
    // Kernels before 5.4 know no MADV_PAGEOUT: then the pages simply stay.
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
  }
  return 0;
}

}  // namespace

void releaseStartupMemory() {
  ::malloc_trim(0);
  ::dl_iterate_phdr(pageOutReadOnlySegments, nullptr);
}

}  // namespace runtarn
