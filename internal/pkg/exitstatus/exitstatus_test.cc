/*
 * Tests the exit-status names and the state-file round trip in a throwaway directory, checking the
 * exact bytes, mode and error text the file helpers produce.
 */
#include "internal/pkg/exitstatus/exitstatus.h"
#include "orvane-common/errs/errs_testing.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace tarn::exitstatus {
namespace {

using ::orvane::errs::testing::HasErrno;
using ::orvane::errs::testing::HasError;

// A fresh directory from mkdtemp, removed with everything in it when the test ends.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "exitstatus-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string readAll(const std::string& path) {
  // Binary mode so the bytes come back exactly, line ends included.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ExitStatus, StringNamesEveryCodeOfTheTable) {
  // Every named constant plus unnamed codes on both sides of the table, since the decimal fallback
  // must cover them too.
  const std::pair<ExitStatus, const char*> cases[] = {
      {Success, "0"},
      {GeneralFailure, "general program failure"},
      {BadUsage, "bad usage"},
      {AlreadyRunning, "already running"},
      {ChildAbnormalExit, "child abnormal exit"},
      {ChildRunError, "child run error"},
      {ChildStartError, "child start error"},
      {ChildSignaled, "child signaled"},
      {InitFailed, "init failed"},
      {MustBeRoot, "must be run as root"},
      {ExitStatus(10), "10"},
      {ExitStatus(42), "42"},
      {ExitStatus(-3), "-3"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(status.String(), text) << "code " << status.Code();
  }
}

TEST(ExitStatus, SaveWritesTheBareNumberWithMode0644) {
  TempDir dir;
  std::string path = dir.Join("exit-status");
  // A fixed umask makes the expected mode exact: 0644 less 022 stays 0644; the old mask is put
  // back for the other tests.
  mode_t old = ::umask(022);
  ASSERT_TRUE(MustBeRoot.Save(path).has_value());
  ::umask(old);
  EXPECT_EQ(readAll(path), "9");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ExitStatus, SaveTruncatesALongerFile) {
  TempDir dir;
  std::string path = dir.Join("exit-status");
  // A ten-byte file replaced by two bytes must not keep a tail of the old content.
  std::ofstream(path) << "123456789\n";
  ASSERT_TRUE(ExitStatus(-7).Save(path).has_value());
  EXPECT_EQ(readAll(path), "-7");
}

TEST(ExitStatus, SaveReportsAnUnwritablePath) {
  TempDir dir;
  // The parent directory does not exist, so the save fails with ENOENT.
  auto r = Success.Save(dir.Join("missing/exit-status"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r, HasError(HasErrno(ENOENT)));
}

TEST(ExitStatus, LoadRoundTripsAndLeavesStatusOnError) {
  TempDir dir;
  std::string path = dir.Join("exit-status");
  ASSERT_TRUE(ChildSignaled.Save(path).has_value());
  ExitStatus s;
  ASSERT_TRUE(s.Load(path).has_value());
  EXPECT_EQ(s, ChildSignaled);

  // Overwrites the saved file with text ParseDecimal rejects, to show that a failed Load leaves s
  // as it was.
  std::ofstream(path) << "junk";
  auto r = s.Load(path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), R"(parsing "junk": invalid syntax)");
  EXPECT_EQ(s, ChildSignaled);

  // A missing file fails too and still leaves s unchanged.
  EXPECT_FALSE(s.Load(dir.Join("missing")).has_value());
  EXPECT_EQ(s, ChildSignaled);
}

}  // namespace
}  // namespace tarn::exitstatus
