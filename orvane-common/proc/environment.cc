#include "orvane-common/proc/environment.h"

#include <algorithm>

namespace orvane::proc {

std::vector<std::string> EnvironmentWithout(const char* const* env,
                                            std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' is all name.
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) == names.end()) out.emplace_back(entry);
  }
  return out;
}

}  // namespace orvane::proc
