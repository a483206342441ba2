// The runtime file's decoder: any text either fails or decodes to fields that the
// encoder writes back as a file that decodes to the same fields.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/pkg/config/runtime.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarn::config;
  auto fields = decodeRuntimeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!fields) return 0;

  // What the launcher reads from a loaded store.
  if (fields->UpdateConfig) {
    (void)fields->UpdateConfig->Cron.Hour();
    (void)fields->UpdateConfig->Cron.DayOfWeek();
  }
  (void)fields->Stage.String();
  RuntimeConfig store("/nonexistent/runtime.json", *fields);
  (void)store.UpdateConfig();
  (void)store.StableRandInt(60);
  (void)store.UpdateChecksPausedAt(TimePoint{} + std::chrono::hours(24 * 365 * 55));

  std::string encoded = encodeRuntimeConfig(*fields);
  auto again = decodeRuntimeConfig(encoded);
  if (!again || !(*again == *fields)) std::abort();
  if (encodeRuntimeConfig(*again) != encoded) std::abort();
  return 0;
}
