#include "orvane-common/commander/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::commander {
namespace {

namespace fs = std::filesystem;

// b0, b1, ... as distinct single bytes, so the order of what is kept shows.
std::string Bytes(size_t from, size_t to) {
  std::string s;
  for (size_t i = from; i < to; ++i) s += static_cast<char>('!' + i % 90);
  return s;
}

std::string Marker(int n) { return "\n... omitting " + std::to_string(n) + " bytes ...\n"; }

TEST(PrefixSuffixSaver, KeepsHeadAndTail) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::string want;
  } cases[] = {
      {"nothing", {}, ""},
      {"30 bytes", {Bytes(0, 30)}, Bytes(0, 30)},
      {"80 bytes", {Bytes(0, 80)}, Bytes(0, 80)},
      {"81 bytes", {Bytes(0, 81)}, Bytes(0, 40) + Marker(1) + Bytes(41, 81)},
      {"100 bytes", {Bytes(0, 100)}, Bytes(0, 40) + Marker(20) + Bytes(60, 100)},
      {"two writes of 60", {Bytes(0, 60), Bytes(100, 160)},
       Bytes(0, 40) + Marker(40) + Bytes(120, 160)},
      {"100 writes of one byte", {}, Bytes(0, 40) + Marker(20) + Bytes(60, 100)},
      {"ring wraps twice", {Bytes(0, 45), Bytes(45, 70), Bytes(70, 95), Bytes(95, 200)},
       Bytes(0, 40) + Marker(120) + Bytes(160, 200)},
  };
  for (size_t i = 0; i < 100; ++i) cases[6].writes.push_back(Bytes(i, i + 1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefixSuffixSaver s(40);
    for (const std::string& w : c.writes) ASSERT_TRUE(s.Write(w));
    EXPECT_EQ(s.Bytes(), c.want);
    EXPECT_EQ(s.Bytes(), c.want) << "reading must not change the saver";
  }
}

class SaveProcessOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "capture_test.XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    std::tm local{};
    local.tm_year = 2025 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = 9;
    local.tm_min = 26;
    local.tm_sec = 53;
    local.tm_isdst = -1;
    when_ = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(700);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
  std::chrono::system_clock::time_point when_;
};

TEST_F(SaveProcessOutputTest, WritesFilesNamedAfterProgramAndTime) {
  auto only_err = saveProcessOutput(dir_, "install", std::nullopt, std::string("boom\n"), when_);
  ASSERT_TRUE(only_err) << only_err.error().Text();
  std::string err_path = dir_ + "/install-2025-03-14T09-26-53.stderr";
  EXPECT_EQ(only_err->stdoutPath, "");
  EXPECT_EQ(only_err->stderrPath, err_path);
  EXPECT_EQ(Read(err_path), "boom\n");
  EXPECT_FALSE(fs::exists(dir_ + "/install-2025-03-14T09-26-53.stdout"));
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(err_path).permissions(), fs::perms(0777 & ~mask));

  // The same program failing again within the second overwrites the file.
  auto again = saveProcessOutput(dir_ + "/./", "install", std::string("out"), std::string(""), when_);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->stdoutPath, dir_ + "/install-2025-03-14T09-26-53.stdout");
  EXPECT_EQ(again->stderrPath, err_path);
  EXPECT_EQ(Read(again->stdoutPath), "out");
  EXPECT_TRUE(fs::exists(err_path));
  EXPECT_EQ(Read(err_path), "") << "a present but empty buffer still writes a file";
}

TEST_F(SaveProcessOutputTest, FullProgramPathLandsDirectlyInTheDirectory) {
  auto r = saveProcessOutput(dir_, "/tmp/pkg123/helpers/install", std::nullopt, std::string("x"),
                             when_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stderrPath, dir_ + "/install-2025-03-14T09-26-53.stderr");
  EXPECT_EQ(Read(r->stderrPath), "x");
}

TEST_F(SaveProcessOutputTest, FailuresWriteNothingFurtherAndReturnNoPath) {
  auto missing = saveProcessOutput(dir_ + "/missing", "install", std::nullopt, std::string("x"),
                                   when_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errs::IsNotExist(missing.error()));
  EXPECT_FALSE(fs::exists(dir_ + "/missing")) << "the directory is not created";

  // A directory in the way of the standard-output file makes its write fail.
  fs::create_directory(dir_ + "/install-2025-03-14T09-26-53.stdout");
  auto blocked = saveProcessOutput(dir_, "install", std::string("o"), std::string("e"), when_);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(fs::exists(dir_ + "/install-2025-03-14T09-26-53.stderr"));
}

}  // namespace
}  // namespace orvane::commander
