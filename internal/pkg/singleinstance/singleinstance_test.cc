#include "internal/pkg/singleinstance/singleinstance.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"
#include "orvane-common/errs/errs_testing.h"

namespace tarn::singleinstance {
namespace {

using ::testing::Not;

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;

// Abstract names are shared by every process of the network namespace, so each
// test claims a name no other test run uses.
std::string uniqueName(const char* what) {
  return "singleinstance-test-" + std::to_string(::getpid()) + "-" + what;
}

// Reads one byte, or end of file, within a bounded time so a hang fails the test.
enum class PipeEvent { kByte, kEof, kTimeout };
PipeEvent readPipe(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 10'000) != 1) return PipeEvent::kTimeout;
  char c;
  return ::read(fd, &c, 1) == 1 ? PipeEvent::kByte : PipeEvent::kEof;
}

bool isRunning(const std::string& name) {
  auto r = IsRunning(name);
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return r.value_or(false);
}

TEST(Enforcer, SecondClaimIsRefusedUntilTheFirstCloses) {
  const std::string name = uniqueName("second");
  auto first = NewEnforcer(name);
  ASSERT_TRUE(first->Enforce().has_value());
  EXPECT_TRUE(isRunning(name));

  auto second = NewEnforcer(name);
  auto refused = second->Enforce();
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused, HasError(IsError(AlreadyRunningError())));
  EXPECT_EQ(refused.error().Text(), "already running");
  EXPECT_TRUE(orvane::errs::Error::Wrap(refused.error(), "start").Is(AlreadyRunningError()));

  ASSERT_TRUE(first->Close().has_value());
  EXPECT_FALSE(isRunning(name));
  ASSERT_TRUE(second->Enforce().has_value());
  EXPECT_TRUE(second->Close().has_value());
}

TEST(Enforcer, CloseWithoutClaimIsFine) {
  auto e = NewEnforcer(uniqueName("unclaimed"));
  EXPECT_TRUE(e->Close().has_value());
  ASSERT_TRUE(e->Enforce().has_value());
  EXPECT_TRUE(e->Close().has_value());
  EXPECT_TRUE(e->Close().has_value());
}

TEST(Enforcer, NamesAreIndependent) {
  auto a = NewEnforcer(uniqueName("a"));
  auto b = NewEnforcer(uniqueName("b"));
  ASSERT_TRUE(a->Enforce().has_value());
  EXPECT_TRUE(b->Enforce().has_value());
}

TEST(IsRunning, FreeNameStaysFreeAfterTheProbe) {
  const std::string name = uniqueName("free");
  EXPECT_FALSE(isRunning(name));
  auto e = NewEnforcer(name);
  EXPECT_TRUE(e->Enforce().has_value()) << "the probe must not keep the name";
}

TEST(SocketPath, IsTheWellKnownAbstractName) {
  EXPECT_EQ(socketPath("runtarn"), "@/var/run/runtarn-is-running.sock");
  EXPECT_EQ(socketPath("tarnsuper"), "@/var/run/tarnsuper-is-running.sock");
}

TEST(Enforcer, TooLongNameIsAnErrorNotAClaim) {
  auto e = NewEnforcer(std::string(200, 'x'));
  auto r = e->Enforce();
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, HasError(Not(IsError(AlreadyRunningError()))));
}

// The claim of a process that dies, even by SIGKILL, is free at once.
TEST(Enforcer, ClaimOfAKilledProcessIsReleased) {
  const std::string name = uniqueName("killed");
  auto pipe = orvane::sys::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  auto e = NewEnforcer(name);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!e->Enforce()) ::_exit(1);
    // A failed write shows to the parent as an end of file before the byte.
    if (::write(pipe->write.get(), "c", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  pipe->write.Reset();
  ASSERT_EQ(readPipe(pipe->read.get()), PipeEvent::kByte);
  EXPECT_TRUE(isRunning(name));

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(isRunning(name));
}

// Replacing the process image gives the name up: the overlaid daemon claims its own.
TEST(Enforcer, ClaimDoesNotSurviveExec) {
  const std::string name = uniqueName("exec");
  auto pipe = orvane::sys::MakePipe();
  ASSERT_TRUE(pipe.has_value());
  auto e = NewEnforcer(name);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (!e->Enforce()) ::_exit(1);
    // Only the new program writes to the pipe: by the time it runs, the kernel
    // has released everything the exec closed. (End of file on a close-on-exec
    // pipe is no such proof: descriptors close one after another.)
    if (::dup2(pipe->write.get(), 3) != 3 || ::fcntl(3, F_SETFD, 0) != 0) ::_exit(1);
    ::execl("/bin/sh", "sh", "-c", "echo >&3; exec sleep 30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pipe->write.Reset();
  ASSERT_EQ(readPipe(pipe->read.get()), PipeEvent::kByte);
  EXPECT_FALSE(isRunning(name));

  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "sleep must have been running, not failed to exec";
}

}  // namespace
}  // namespace tarn::singleinstance
