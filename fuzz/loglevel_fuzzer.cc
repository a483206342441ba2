// The log-level grammar ("debug", "WARN+1", "error-3"): any text either fails or
// gives a level that its written form reads back as.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "orvane-common/slog/slog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto level = orvane::slog::ParseLevel(text);
  if (!level) {
    if (level.error().Text().empty()) std::abort();
    return 0;
  }
  std::string written = orvane::slog::LevelString(*level);
  auto again = orvane::slog::ParseLevel(written);
  if (!again || *again != *level) std::abort();
  return 0;
}
