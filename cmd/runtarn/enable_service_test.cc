#include "cmd/runtarn/enable_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/runtarn/entry_testing.h"
#include "orvane-common/errs/errs_testing.h"

namespace runtarn {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsNotExistError;

namespace fs = std::filesystem;

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the bits through a descriptor, as the code under test does.
bool setMode(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::fchmod(fd, mode) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

class EnableService : public testing::LauncherTest {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    exe_ = dir_.Join("runtarn");
    std::ofstream(exe_) << "binary";
    writeSystemctl(0);
  }

  // A stand-in service manager that records how it was started.
  void writeSystemctl(int exitCode) {
    std::ofstream(systemctl_) << "#!/bin/sh\n"
                              << "echo \"$@\" > " << dir_.Join("args") << "\n"
                              << "stdio=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                              << "echo \"$stdio\" > " << dir_.Join("stdio") << "\n"
                              << "echo chatter; echo noise >&2\n"
                              << "exit " << exitCode << "\n";
    fs::permissions(systemctl_, fs::perms(0755));
  }

  orvane::errs::Status run(std::string* out, std::string* err) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    auto s = enableService(logger_, manager_);
    *out = ::testing::internal::GetCapturedStdout();
    *err = ::testing::internal::GetCapturedStderr();
    return s;
  }

  std::string exe_;
  std::string systemctl_ = dir_.Join("systemctl");
  // Neither the real service manager nor this test's own binary.
  ServiceManager manager_{systemctl_, [this]() -> orvane::errs::Result<std::string> { return exe_; }};
};

TEST_F(EnableService, StartsTheServiceManagerQuietly) {
  ASSERT_TRUE(setMode(exe_, 0755));
  std::string out, err;
  ASSERT_TRUE(run(&out, &err).has_value());
  EXPECT_EQ(readAll(dir_.Join("args")), "enable tarn --now\n");
  EXPECT_EQ(readAll(dir_.Join("stdio")), "/dev/null\n/dev/null\n/dev/null\n");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_NE(logText().find("level=DEBUG msg=\"going to enable TARN service\"\n"), std::string::npos);
  EXPECT_EQ(logText().find("resetting SUID/SGID bit"), std::string::npos)
      << "nothing to reset: " << logText();
  EXPECT_EQ(modeOf(exe_), 0755u);
}

TEST_F(EnableService, ClearsSetIdBitsAndKeepsTheRest) {
  struct Case {
    mode_t before;
    mode_t after;
    const char* symbolic;
  } cases[] = {
      {04755, 0755, "-rwxr-xr-x"},
      {02755, 0755, "-rwxr-xr-x"},
      {06750, 0750, "-rwxr-x---"},
      {03755, 01755, "-rwxr-xr-t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbolic);
    ASSERT_TRUE(setMode(exe_, c.before));
    const size_t before = logText().size();
    std::string out, err;
    ASSERT_TRUE(run(&out, &err).has_value());
    EXPECT_EQ(modeOf(exe_), c.after);
    EXPECT_NE(logText().substr(before).find("msg=\"resetting SUID/SGID bit\" path=" + exe_ +
                                            " newMode=" + c.symbolic + "\n"),
              std::string::npos)
        << logText();
  }
}

TEST_F(EnableService, FailedServiceManagerLeavesTheExecutableAlone) {
  writeSystemctl(1);
  ASSERT_TRUE(setMode(exe_, 04755));
  std::string out, err;
  auto s = run(&out, &err);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "exit status 1");
  EXPECT_EQ(err, "Error: could not enable TARN service\n");
  EXPECT_NE(logText().find("msg=\"could not enable TARN service\" error=\"exit status 1\""),
            std::string::npos)
      << logText();
  EXPECT_EQ(modeOf(exe_), 04755u);
}

TEST_F(EnableService, MissingServiceManagerIsAFailure) {
  manager_.systemctl = dir_.Join("no-such-systemctl");
  ASSERT_TRUE(setMode(exe_, 04755));
  std::string out, err;
  ASSERT_FALSE(run(&out, &err).has_value());
  EXPECT_EQ(err, "Error: could not enable TARN service\n");
  EXPECT_EQ(modeOf(exe_), 04755u);
}

TEST_F(EnableService, MissingExecutableIsReported) {
  const std::string gone = dir_.Join("gone");
  exe_ = gone;
  std::string out, err;
  auto s = run(&out, &err);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s, HasError(IsNotExistError()));
  EXPECT_EQ(err, "Error: could not get file info\n");
  EXPECT_NE(logText().find("path=" + gone), std::string::npos) << logText();
}

TEST(ModeString, ReadsLikeALongListing) {
  struct Case {
    mode_t mode;
    const char* want;
  } cases[] = {
      {S_IFREG | 0755, "-rwxr-xr-x"},
      {S_IFREG | 0644, "-rw-r--r--"},
      {S_IFREG | 0, "----------"},
      {S_IFREG | 04755, "-rwsr-xr-x"},
      {S_IFREG | 04644, "-rwSr--r--"},
      {S_IFREG | 02755, "-rwxr-sr-x"},
      {S_IFREG | 01755, "-rwxr-xr-t"},
      {S_IFREG | 01754, "-rwxr-xr-T"},
      {S_IFDIR | 0700, "drwx------"},
  };
  for (const Case& c : cases) EXPECT_EQ(modeString(c.mode), c.want) << std::oct << c.mode;
}

}  // namespace
}  // namespace runtarn
