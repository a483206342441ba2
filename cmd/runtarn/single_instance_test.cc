/*
 * Tests the single-instance rule on names made unique to this process, so the host's real
 * launcher, daemon and helper are never touched. Each test may first claim a name through the
 * enforcer library, then calls the rule with standard error captured. It then checks the returned
 * claim, the one-line message on standard error, the structured log, and which names are held
 * afterwards.
 */
#include "cmd/runtarn/single_instance.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/runtarn/entry_testing.h"

namespace runtarn {
namespace {

namespace si = tarn::singleinstance;

// Abstract names are shared by the whole network namespace: never use the real ones here.
std::string uniqueName(const std::string& what) {
  // For example, pid 4321 gives "entry-test-4321-tarn", so test binaries running at the same time
  // do not collide.
  return "entry-test-" + std::to_string(::getpid()) + "-" + what;
}

class SingleInstance : public testing::LauncherTest {
 protected:
  const std::string self = uniqueName("runtarn");
  const std::string daemon = uniqueName("tarn");
  const std::string helper = uniqueName("tarnsuper");

  // Standard error is captured only around the call, so the text returned is exactly what the rule
  // printed. A non-null claim stays with the caller.
  std::unique_ptr<si::Enforcer> enforce(std::string* stderrText) {
    ::testing::internal::CaptureStderr();
    auto e = singleInstanceEnforcerFor(logger_, self, {daemon, helper});
    *stderrText = ::testing::internal::GetCapturedStderr();
    return e;
  }
  // A failed check is recorded as a test failure and reads as not running, so the test can go on
  // and report more.
  bool running(const std::string& name) {
    auto r = si::IsRunning(name);
    EXPECT_TRUE(r.has_value());
    return r.value_or(false);
  }
};

TEST_F(SingleInstance, KeepsItsClaimWhenNothingElseRuns) {
  std::string err;
  auto e = enforce(&err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(running(self));
  EXPECT_FALSE(running(daemon));
  EXPECT_FALSE(running(helper));
  ASSERT_TRUE(e->Close().has_value());
  EXPECT_FALSE(running(self));
}

TEST_F(SingleInstance, RefusesASecondLauncher) {
  // Holding `self` here makes the rule fail on its own claim, which gives the plain "already
  // running" line with no child field.
  auto first = si::NewEnforcer(self);
  ASSERT_TRUE(first->Enforce().has_value());
  std::string err;
  EXPECT_EQ(enforce(&err), nullptr);
  EXPECT_EQ(err, "Error: already running\n");
  EXPECT_NE(logText().find("level=ERROR msg=\"already running\"\n"), std::string::npos) << logText();
  EXPECT_TRUE(running(self)) << "the first launcher keeps its name";
}

TEST_F(SingleInstance, RefusesToRunBesideTheDaemonOrTheHelper) {
  for (const std::string* holder : {&daemon, &helper}) {
    SCOPED_TRACE(*holder);
    auto held = si::NewEnforcer(*holder);
    ASSERT_TRUE(held->Enforce().has_value());
    // Only log text written after this point is searched, so each holder's iteration is judged on
    // its own line.
    const size_t before = logText().size();
    std::string err;
    EXPECT_EQ(enforce(&err), nullptr);
    EXPECT_EQ(err, "Error: already running\n");
    EXPECT_NE(logText().substr(before).find("msg=\"already running\" child=" + *holder + "\n"),
              std::string::npos)
        << logText();
    EXPECT_FALSE(running(self)) << "the refused launcher gives its own name back";
    EXPECT_TRUE(running(*holder)) << "the holder is left alone";
  }
}

// An unusable first child name makes IsRunning fail. This checks that the claim already made on
// `self` is closed again.
TEST_F(SingleInstance, ReportsAFailedCheck) {
  const std::string tooLong(200, 'x');  // longer than any socket address
  ::testing::internal::CaptureStderr();
  auto e = singleInstanceEnforcerFor(logger_, self, {tooLong, helper});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(err, "Error: couldn't check child run status\n");
  EXPECT_NE(logText().find("msg=\"couldn't check child run status\" error="), std::string::npos);
  EXPECT_NE(logText().find("child=" + tooLong), std::string::npos);
  EXPECT_FALSE(running(self));
}

TEST_F(SingleInstance, ReportsAFailedClaim) {
  ::testing::internal::CaptureStderr();
  // An unusable `self` fails the claim itself, so the children are never looked at.
  auto e = singleInstanceEnforcerFor(logger_, std::string(200, 'y'), {daemon});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(err, "Error: couldn't enforce single instance\n");
  EXPECT_NE(logText().find("msg=\"couldn't enforce single instance\" error="), std::string::npos);
}

}  // namespace
}  // namespace runtarn
