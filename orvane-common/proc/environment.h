// Environments handed to child processes.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::proc {

// The NAME=value entries of a null-terminated environment block (such as
// environ), in order, without those whose NAME is one of `names`.
std::vector<std::string> EnvironmentWithout(const char* const* env,
                                            std::initializer_list<std::string_view> names);
// The same for a list of NAME=value entries.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& env,
                                            std::initializer_list<std::string_view> names);

}  // namespace orvane::proc
