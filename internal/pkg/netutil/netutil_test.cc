/*
 * Tests GetOutboundIP in three situations. Two cases run inside a fresh network namespace: one has
 * a default route through loopback and one has no route at all. The third ends the context before
 * the call, so nothing is dialled.
 */
#include "internal/pkg/netutil/netutil.h"

#include <gtest/gtest.h>

#include <chrono>

#include "internal/pkg/netutil/netns_testing.h"
#include "orvane-common/errs/errs_testing.h"

namespace tarn::netutil {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsCanceledError;

using namespace std::chrono_literals;
namespace ctx = orvane::ctx;

// A run that could not create the namespace becomes a skip rather than a failure; otherwise an
// empty result text means the body passed.
void expectPasses(const testing::NamespaceRun& run) {
  if (run.skipped) GTEST_SKIP() << "needs root to create a network namespace";
  EXPECT_EQ(run.failure, "");
}

TEST(GetOutboundIP, GivesTheSourceAddressOfTheDefaultRoute) {
  expectPasses(testing::RunInNetNamespace(true, [] () -> std::string {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 500ms);
    auto ip = GetOutboundIP(c);
    cancel();
    if (!ip) return "unexpected error: " + ip.error().Text();
    if (*ip != testing::kRoutedAddress) return "got " + *ip;
    return "";
  }));
}

TEST(GetOutboundIP, FailsPromptlyWithoutARoute) {
  expectPasses(testing::RunInNetNamespace(false, [] () -> std::string {
    auto [c, cancel] = ctx::WithTimeout(ctx::Context::Background(), 500ms);
    auto start = std::chrono::steady_clock::now();
    auto ip = GetOutboundIP(c);
    auto took = std::chrono::steady_clock::now() - start;
    cancel();
    if (ip) return "unexpected address " + *ip;
    if (ip.error().Errno() != ENETUNREACH) return "unexpected error: " + ip.error().Text();
    if (ip.error().Text() != "dial udp 8.8.8.8:80: connect: network is unreachable") {
      return "unexpected text: " + ip.error().Text();
    }
    // The error must come from connect at once, well inside the context's 500ms, not after waiting
    // the context out.
    if (took > 600ms) return "took too long";
    return "";
  }));
}

TEST(GetOutboundIP, EndedContextStopsBeforeDialling) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancelled before the call, so GetOutboundIP returns the context's error before it opens a
  // socket.
  cancel();
  auto ip = GetOutboundIP(c);
  ASSERT_FALSE(ip);
  EXPECT_THAT(ip, HasError(IsCanceledError()));
}

}  // namespace
}  // namespace tarn::netutil
