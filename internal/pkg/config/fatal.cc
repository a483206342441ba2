#include "internal/pkg/config/fatal.h"

#include <unistd.h>

#include "orvane-common/sys/sys.h"

namespace tarn::config {

void Fatal(const orvane::errs::Error& e) {
  (void)orvane::sys::WriteAll(STDERR_FILENO, e.Text() + "\n");
  ::_exit(1);
}

}  // namespace tarn::config
