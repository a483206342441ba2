/*
 * Checks every known platform environment against expected tables: directory layouts, TMPDIR
 * handling, rejection of unknown keys, fixed per-platform values, and gateway addresses learned
 * from the outbound interface. Each test walks all(), so a new platform must be added there and to
 * each test's expectation map, or want.at throws. The address tests run inside a fresh network
 * namespace, with and without a route, and skip without root.
 */
#include "internal/pkg/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "internal/pkg/env/ambrel/ambrel.h"
#include "internal/pkg/env/dravo/dravo.h"
#include "internal/pkg/env/env_testing.h"
#include "internal/pkg/env/kelmo/kelmo.h"
#include "internal/pkg/env/nerida/nerida.h"
#include "internal/pkg/env/nerion/nerion.h"
#include "internal/pkg/env/pindo/pindo.h"
#include "internal/pkg/env/quenta/quenta.h"
#include "internal/pkg/env/solvat/solvat.h"
#include "internal/pkg/netutil/netns_testing.h"

namespace tarn::env {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnvVar;

// The default platform is tested through its own instance because the one env.cc keeps is not
// reachable from here.
const DefaultEnvironment kDefault;

// Every environment the program knows, keyed by its platform identifier.
const std::map<std::string, const Environment*>& all() {
  // Built once on first call; the pointers refer to each platform's Instance(), which lives for
  // the process.
  static const std::map<std::string, const Environment*> m = {
      {"default", &kDefault},
      {"dravo", &dravo::Instance()},
      {"kelmo", &kelmo::Instance()},
      {"pindo", &pindo::Instance()},
      {"nerida", &nerida::Instance()},
      {"nerion", &nerion::Instance()},
      {"solvat", &solvat::Instance()},
      {"quenta", &quenta::Instance()},
      {"ambrel", &ambrel::Instance()},
  };
  return m;
}

// Listed one by one so each test covers every path key, including those OptInstallPath leaves
// unprefixed.
const Path kAllPaths[] = {kRootDir,   kLogDir,    kTempDir,        kShareDir,
                          kVarStateDir, kVarRunDir, kInternalBinDir, kReadOnlyDataDir};

using PathTable = std::map<std::string_view, std::string>;

const PathTable kDefaultPaths = {
    {"RootDir", "/"},
    {"LogDir", "/var/log/tarn"},
    {"TempDir", "/tmp"},
    {"ShareDir", "/var/lib/tarn/share"},
    {"VarStateDir", "/var/lib/tarn"},
    {"VarRunDir", "/var/lib/tarn/run"},
    {"InternalBinDir", "/usr/libexec/tarn"},
    {"ReadOnlyDataDir", "/usr/share/tarn"},
};

// RootDir, LogDir and TempDir match the default table; the rest gain /opt/orvane/tarn.
const PathTable kOptInstallPaths = {
    {"RootDir", "/"},
    {"LogDir", "/var/log/tarn"},
    {"TempDir", "/tmp"},
    {"ShareDir", "/opt/orvane/tarn/var/lib/tarn/share"},
    {"VarStateDir", "/opt/orvane/tarn/var/lib/tarn"},
    {"VarRunDir", "/opt/orvane/tarn/var/lib/tarn/run"},
    {"InternalBinDir", "/opt/orvane/tarn/usr/libexec/tarn"},
    {"ReadOnlyDataDir", "/opt/orvane/tarn/usr/share/tarn"},
};

// Unlike the install layout, even LogDir and TempDir move here.
const PathTable kPersistentPaths = {
    {"RootDir", "/"},
    {"LogDir", "/mnt/persistent/orvane/var/log/tarn"},
    {"TempDir", "/mnt/persistent/orvane/tmp"},
    {"ShareDir", "/mnt/persistent/orvane/var/lib/tarn/share"},
    {"VarStateDir", "/mnt/persistent/orvane/var/lib/tarn"},
    {"VarRunDir", "/mnt/persistent/orvane/var/lib/tarn/run"},
    {"InternalBinDir", "/mnt/persistent/orvane/usr/libexec/tarn"},
    {"ReadOnlyDataDir", "/mnt/persistent/orvane/usr/share/tarn"},
};

// Takes the table by value and returns a changed copy, so the shared tables stay intact; pindo's
// row replaces only ShareDir.
PathTable with(PathTable t, std::string_view key, std::string value) {
  t[key] = std::move(value);
  return t;
}

TEST(Paths, EveryPlatformLaysOutItsDirectories) {
  // TMPDIR is unset so TempDir resolves to /tmp and the tables hold on any runner.
  ScopedEnvVar tmp("TMPDIR", std::nullopt);
  const std::map<std::string, PathTable> want = {
      {"default", kDefaultPaths},
      {"dravo", kOptInstallPaths},
      {"kelmo", kDefaultPaths},
      {"pindo", with(kDefaultPaths, "ShareDir", "/.VQ/tarn")},
      {"nerida", kPersistentPaths},
      {"nerion", kPersistentPaths},
      {"solvat", kOptInstallPaths},
      {"quenta", kDefaultPaths},
      {"ambrel", kOptInstallPaths},
  };
  for (const auto& [platform, e] : all()) {
    for (Path key : kAllPaths) {
      // A platform missing from want makes want.at throw, which fails the test.
      EXPECT_EQ(e->Path(key), want.at(platform).at(key.name())) << platform << " " << key.name();
    }
  }
}

TEST(Paths, TempDirFollowsTMPDIR) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string plain;       // default and every platform that keeps TempDir
    std::string persistent;  // nerida and nerion
  };
  // An empty TMPDIR counts as unset, so the first two rows expect the same paths.
  const Case cases[] = {
      {std::nullopt, "/tmp", "/mnt/persistent/orvane/tmp"},
      {"", "/tmp", "/mnt/persistent/orvane/tmp"},
      {"/var/tmp", "/var/tmp", "/mnt/persistent/orvane/var/tmp"},
      // Used verbatim, trailing slash and all; only the prefixed form is cleaned.
      {"/data/tmp/", "/data/tmp/", "/mnt/persistent/orvane/data/tmp"},
      {"/data//x/../tmp", "/data//x/../tmp", "/mnt/persistent/orvane/data/tmp"},
  };
  for (const Case& c : cases) {
    ScopedEnvVar tmp("TMPDIR", c.tmpdir);
    for (const auto& [platform, e] : all()) {
      // Only the persistent layouts prefix TempDir; every other platform returns what tempDir
      // read.
      bool persistent = platform == "nerida" || platform == "nerion";
      EXPECT_EQ(e->Path(kTempDir), persistent ? c.persistent : c.plain)
          << platform << " TMPDIR=" << c.tmpdir.value_or("(unset)");
    }
  }
}

// Keys are exact texts: no trimming, no case folding, and every platform fails the
// same way because each asks the default environment first.
TEST(Keys, UnknownKeysFailWithTheKeyVerbatim) {
  struct Case {
    std::function<void(const Environment&)> ask;
    std::string want;
  };
  // Each key is one space, one letter case or one newline away from a real key, or empty, and the
  // message must carry it unchanged.
  const Case cases[] = {
      {[](const Environment& e) { (void)e.Path(Path("LogDir ")); }, "unknown path: LogDir "},
      {[](const Environment& e) { (void)e.Path(Path("logdir")); }, "unknown path: logdir"},
      {[](const Environment& e) { (void)e.Path(Path("ShareDir\n")); }, "unknown path: ShareDir\n"},
      {[](const Environment& e) { (void)e.Path(Path("")); }, "unknown path: "},
      {[](const Environment& e) { (void)e.Address(Address("WebServerListenAddress ")); },
       "unknown address: WebServerListenAddress "},
      {[](const Environment& e) { (void)e.Address(Address("apiServerListenAddress")); },
       "unknown address: apiServerListenAddress"},
      {[](const Environment& e) { (void)e.URL(URL("tovelAppAPIBaseURL")); }, "unknown URL: tovelAppAPIBaseURL"},
      {[](const Environment& e) { (void)e.URL(URL("BrennicAPIBaseURL ")); }, "unknown URL: BrennicAPIBaseURL "},
  };
  for (const auto& [platform, e] : all()) {
    for (const Case& c : cases) {
      // Any exception other than UnknownKeyError escapes this catch and fails the test.
      try {
        c.ask(*e);
        ADD_FAILURE() << platform << ": no error for " << c.want;
      } catch (const UnknownKeyError& err) {
        EXPECT_EQ(err.what(), c.want) << platform;
      }
    }
  }
}

TEST(Values, EveryPlatformAnswersItsOwnValues) {
  struct Want {
    std::string webPathPrefix;
    std::vector<std::string> groups;
    // Defaulted because only ambrel differs; its row sets this field to an empty text.
    std::string webServerListenAddress = "127.0.0.1:8288";
  };
  const std::map<std::string, Want> want = {
      {"default", {"/tarn", {}}},
      {"dravo", {"/tarn", {}}},
      {"kelmo", {"/server-manager/tarn", {}}},
      {"pindo", {"/tarn", {"docker"}}},
      {"nerida", {"/management/OrvaneServlet/tarn", {}}},
      {"nerion", {"/management/OrvaneServlet/tarn", {}}},
      {"solvat", {"/tarn", {}}},
      {"quenta", {"/tarn", {"sw"}}},
      {"ambrel", {"/tarn", {"docker"}, ""}},
  };
  for (const auto& [platform, e] : all()) {
    SCOPED_TRACE(platform);
    const Want& w = want.at(platform);
    EXPECT_EQ(e->Platform(), platform);
    EXPECT_EQ(e->WebPathPrefix(), w.webPathPrefix);
    EXPECT_EQ(e->SupplementaryGroupNames(), w.groups);
    EXPECT_EQ(e->UserName(), "tarn");
    EXPECT_EQ(e->GroupName(), "tarn");
    auto web = e->Address(kWebServerListenAddress);
    // ASSERT_TRUE returns from the whole test, so one failing platform ends the checks for those
    // after it; the dereference below needs a value.
    ASSERT_TRUE(web) << web.error().Text();
    EXPECT_EQ(*web, w.webServerListenAddress);
    // value_or turns a failure into the text "error", which no expected value equals.
    EXPECT_EQ(e->Address(kAPIServerListenAddress).value_or("error"), ":3335");
    EXPECT_EQ(e->Address(kManagerListenAddress).value_or("error"), ":8289");
    EXPECT_EQ(e->URL(kBrennicAPIBaseURL).value_or("error"), "http://127.0.0.1:8283");
  }
}

// The lambdas below return an empty text on success and a description at the first failed check.
void expectPasses(const netutil::testing::NamespaceRun& run) {
  if (run.skipped) GTEST_SKIP() << "needs root to create a network namespace";
  EXPECT_EQ(run.failure, "");
}

TEST(HostAddress, GatewayAddressesUseTheOutboundAddress) {
  // Runs with a route (the other test passes false for none); every platform must build both
  // gateway values from kRoutedAddress and port 8285.
  expectPasses(netutil::testing::RunInNetNamespace(true, []() -> std::string {
    std::string ip = netutil::testing::kRoutedAddress;
    for (const auto& [platform, e] : all()) {
      auto addr = e->Address(kGatewayAPIServerListenAddress);
      if (addr.value_or("error") != ip + ":8285") return platform + ": bad gateway address";
      auto url = e->URL(kTovelAppAPIBaseURL);
      if (url.value_or("error") != "http://" + ip + ":8285") return platform + ": bad tovel URL";
    }
    return "";
  }));
}

TEST(HostAddress, WithoutARouteOnlyTheGatewayKeysFail) {
  expectPasses(netutil::testing::RunInNetNamespace(false, []() -> std::string {
    // Times both lookups: each has its own 500 ms bound in hostIP, so 1200 ms allows both plus
    // some slack.
    auto start = std::chrono::steady_clock::now();
    auto addr = kDefault.Address(kGatewayAPIServerListenAddress);
    auto url = kDefault.URL(kTovelAppAPIBaseURL);
    auto took = std::chrono::steady_clock::now() - start;
    if (addr) return "gateway address without a route: " + *addr;
    if (url) return "tovel URL without a route: " + *url;
    // Only the address error is checked for ENETUNREACH; the URL goes through the same hostIP
    // call.
    if (addr.error().Errno() != ENETUNREACH) return "unexpected error: " + addr.error().Text();
    if (took > 1200ms) return "took too long";
    // Fixed keys must still succeed without a route, since they never ask the network.
    if (kDefault.Address(kAPIServerListenAddress).value_or("error") != ":3335") return "API address failed";
    if (kDefault.URL(kBrennicAPIBaseURL).value_or("error") != "http://127.0.0.1:8283") return "brennic failed";
    return "";
  }));
}

}  // namespace
}  // namespace tarn::env
