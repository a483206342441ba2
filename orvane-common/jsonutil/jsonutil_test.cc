/*
 * Tests the JSON helpers. A table of inputs goes through Unmarshal with one wanted member, and
 * other tests check the error text and the depth limit. File tests run in a fresh temporary
 * directory and cover a missing file, the size limit, a directory, and special files planted at
 * the file's name.
 */
#include "orvane-common/jsonutil/jsonutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <ostream>

#include <gtest/gtest.h>

#include "orvane-common/ioutl/ioutl.h"
#include "orvane-common/errs/errs_testing.h"

namespace orvane::jsonutil {
namespace {

using ::testing::Not;

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;

// One table row: the input, whether Unmarshal must succeed, and the version expected when it does.
struct UnmarshalCase {
  const char* name;
  std::string input;
  bool ok;
  std::string version;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const UnmarshalCase& c) { return os << c.name; }


class UnmarshalTable : public ::testing::TestWithParam<UnmarshalCase> {};

TEST_P(UnmarshalTable, ParsesExactlyOneValue) {
  const auto& c = GetParam();
  // The "unset" start value shows whether a case left the target untouched.
  std::string version = "unset";
  auto s = Unmarshal(c.input, {{"version", &version}});
  EXPECT_EQ(static_cast<bool>(s), c.ok) << (s ? "" : s.error().Text());
  if (c.ok) {
    EXPECT_EQ(version, c.version);
  }
}

// In nested_64_deep the outer object plus 63 brackets make 64 levels and pass; in nested_65_deep
// one more bracket makes 65 levels and is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnmarshalTable,
    ::testing::Values(
        UnmarshalCase{"plain", R"({"version":"1.2.3","x":1})", true, "1.2.3"},
        UnmarshalCase{"folded", R"({"Version":"1.2.3"})", true, "1.2.3"},
        UnmarshalCase{"exactWinsOverFolded", R"({"version":"a","VERSION":"b"})", true, "b"},
        UnmarshalCase{"empty_object", "{}", true, "unset"},
        UnmarshalCase{"null_doc", " null ", true, "unset"},
        UnmarshalCase{"null_member", R"({"version":null})", true, "unset"},
        UnmarshalCase{"spaces", " \n\t{\"version\":\"9\"}\n ", true, "9"},
        UnmarshalCase{"second_value", R"({"version":"1"} {"version":"2"})", false, ""},
        UnmarshalCase{"trailing_text", R"({"version":"1"}x)", false, ""},
        UnmarshalCase{"empty_input", "", false, ""},
        UnmarshalCase{"only_space", "  ", false, ""},
        UnmarshalCase{"number_member", R"({"version":1})", false, ""},
        UnmarshalCase{"array_doc", R"(["version"])", false, ""},
        UnmarshalCase{"truncated", R"({"version":"1")", false, ""},
        // The outer object is the first level.
        UnmarshalCase{"nested_64_deep", R"({"version":"1","x":)" + std::string(63, '[') + std::string(63, ']') + "}",
                      true, "1"},
        UnmarshalCase{"nested_65_deep", R"({"version":"1","x":)" + std::string(64, '[') + std::string(64, ']') + "}",
                      false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Unmarshal, ParseErrorsDropTheLibraryPrefix) {
  std::string v;
  auto s = Unmarshal("", {{"version", &v}});
  ASSERT_FALSE(s);
  // Empty input is a parse error, so its text passes through ParseErrorText.
  EXPECT_EQ(s.error().Text().find("[json.exception"), std::string::npos) << s.error().Text();
}

TEST(Unmarshal, DeepNestingIsRefusedBeforeItIsBuilt) {
  std::string v;
  // A mebibyte of opening brackets must fail on depth, not on the unfinished input, because the
  // callback throws at the 65th bracket.
  auto s = Unmarshal(std::string(1 << 20, '['), {{"version", &v}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsError(MaxDepthExceeded())));
  EXPECT_EQ(s.error().Text(), "JSON nested deeper than 64 levels");
}

class JsonFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, giving each test its own directory, which TearDown
    // removes.
    char tmpl[] = "/tmp/jsonutil-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& content) {
    // Every call writes the same name, replacing what an earlier call wrote.
    std::string path = dir_ + "/package.json";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir_;
};

TEST_F(JsonFile, MissingFileGivesTheOpenErrorUnchanged) {
  std::string v;
  auto s = UnmarshalFile(dir_ + "/nope.json", {{"version", &v}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsNotExistError()));
  EXPECT_EQ(s.error().Text(), "open " + dir_ + "/nope.json: no such file or directory");
}

TEST_F(JsonFile, FileOfOneMebibyteIsRefusedOneByteLessIsRead) {
  std::string body = R"({"version":"7"})";
  // The 15 bytes of body plus 1048560 spaces make 1048575 bytes, which is kMaxFileSize - 1; one
  // more space reaches the limit.
  std::string justFits = body + std::string(kMaxFileSize - 1 - body.size(), ' ');
  std::string v;
  ASSERT_TRUE(UnmarshalFile(Write(justFits), {{"version", &v}}));
  EXPECT_EQ(v, "7");

  auto s = UnmarshalFile(Write(justFits + " "), {{"version", &v}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsError(ioutl::ReadLimitExceeded())));
}

TEST_F(JsonFile, DirectoryFailsWithReadError) {
  std::string v;
  // Passing the directory itself must fail with some error other than not-exist.
  auto s = UnmarshalFile(dir_, {{"version", &v}});
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(Not(IsNotExistError())));
}

// The file lies where the daemon's user can write: what that user puts at its
// name is refused at once, never waited on or read without end.
TEST_F(JsonFile, WhatIsNoRegularFileIsRefusedWithoutBeingRead) {
  const std::string path = dir_ + "/package.json";
  struct Row {
    const char* name;
    int (*plant)(const char*);
    const char* why;
  } rows[] = {
      {"fifo", [](const char* p) { return ::mkfifo(p, 0644); }, "FIFO, not a regular file"},
      {"symlink_to_dev_zero", [](const char* p) { return ::symlink("/dev/zero", p); },
       "symbolic link, not a regular file"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row first removes what the previous row planted at the same name.
    std::filesystem::remove(path);
    ASSERT_EQ(r.plant(path.c_str()), 0);
    std::string v;
    auto s = UnmarshalFile(path, {{"version", &v}});
    ASSERT_FALSE(s);
    // The refusal comes at open, with a reason naming the file type, so the FIFO is never waited
    // on and /dev/zero is never read.
    EXPECT_EQ(s.error().Text(), "open " + path + ": refused: " + r.why);
  }
}

}  // namespace
}  // namespace orvane::jsonutil
