/*
 * Checks that filtering drops only entries whose name matches exactly, keeps the rest in order,
 * and treats a null or empty block as empty.
 */
#include "orvane-common/proc/environment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::proc {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(EnvironmentWithout, DropsOnlyTheNamedVariablesAndKeepsTheOrder) {
  // The traps are names sharing a prefix with a dropped one, an empty value, an entry without '=',
  // an empty name, and a value that holds '='.
  const char* env[] = {"PATH=/usr/bin",
                       "NOTIFY_SOCKET=/run/systemd/notify",
                       "RUNTARN_VERSION=1.0.0+1",
                       "NOTIFY_SOCKET_EXTRA=kept",
                       "RUNTARN=kept",
                       "EMPTY=",
                       "NOTIFY_SOCKET",
                       "=no name",
                       "X=a=b",
                       nullptr};
  // The bare NOTIFY_SOCKET is all name, so it is dropped too, while X=a=b is named X and stays.
  EXPECT_THAT(EnvironmentWithout(env, {"NOTIFY_SOCKET", "RUNTARN_VERSION"}),
              ElementsAre("PATH=/usr/bin", "NOTIFY_SOCKET_EXTRA=kept", "RUNTARN=kept", "EMPTY=",
                          "=no name", "X=a=b"));
  EXPECT_THAT(EnvironmentWithout(env, {"X", "EMPTY", "PATH"}),
              ElementsAre("NOTIFY_SOCKET=/run/systemd/notify", "RUNTARN_VERSION=1.0.0+1",
                          "NOTIFY_SOCKET_EXTRA=kept", "RUNTARN=kept", "NOTIFY_SOCKET", "=no name"));
  // With no names given, all nine entries survive.
  EXPECT_EQ(EnvironmentWithout(env, {}).size(), 9u);
  // A list of entries is filtered by the same rule.
  const std::vector<std::string> list(std::begin(env), std::end(env) - 1);
  for (auto names : {std::initializer_list<std::string_view>{"NOTIFY_SOCKET", "RUNTARN_VERSION"},
                     std::initializer_list<std::string_view>{"X", "EMPTY", "PATH"}}) {
    EXPECT_EQ(EnvironmentWithout(list, names), EnvironmentWithout(env, names));
  }
}

TEST(EnvironmentWithout, AnEmptyOrMissingBlockGivesNothing) {
  const char* empty[] = {nullptr};
  EXPECT_THAT(EnvironmentWithout(empty, {"PATH"}), IsEmpty());
  EXPECT_THAT(EnvironmentWithout(nullptr, {"PATH"}), IsEmpty());
}

}  // namespace
}  // namespace orvane::proc
