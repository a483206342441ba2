/*
 * Filters environment entries by exact name before they are handed on. Both overloads walk their
 * input in order and copy each entry whose name is not listed. They share one matcher, which takes
 * the name to be everything before the first '='.
 */
#include "orvane-common/proc/environment.h"

#include <algorithm>

namespace orvane::proc {

namespace {

bool Named(std::string_view entry, std::initializer_list<std::string_view> names) {
  // An entry without '=' is all name.
  const std::string_view name = entry.substr(0, entry.find('='));
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> EnvironmentWithout(const char* const* env,
                                            std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  // A null block counts as empty, and the walk stops at the first null entry.
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    if (!Named(*e, names)) out.emplace_back(*e);
  }
  return out;
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& env,
                                            std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  for (const std::string& e : env) {
    if (!Named(e, names)) out.push_back(e);
  }
  return out;
}

}  // namespace orvane::proc
