#include "internal/pkg/futil/futil.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "orvane-common/sys/sys.h"

namespace tarn::futil {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "futil-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    orvane::sys::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    EXPECT_TRUE(orvane::sys::WriteAll(fd.get(), content).has_value());
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct FileCase {
  const char* name;
  std::string content;
  int64_t want;
  std::optional<std::string> wantErr;
};

class ParseIntFile : public ::testing::TestWithParam<FileCase> {};

TEST_P(ParseIntFile, ReadsTheNumberTheFileHolds) {
  TempDir dir;
  const FileCase& c = GetParam();
  IntResult r = ParseInt(dir.File("f", c.content));
  EXPECT_EQ(r.value, c.want);
  if (!c.wantErr) {
    EXPECT_FALSE(r.err) << r.err.Text();
  } else {
    EXPECT_EQ(r.err.Text(), *c.wantErr);
  }
}

const std::string k150Digits(150, '9');

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIntFile,
    ::testing::Values(
        FileCase{"ZeroWithLineEnd", "0\n", 0, std::nullopt},
        FileCase{"SpacesAround", "  7  ", 7, std::nullopt},
        FileCase{"TabsAndCRLF", "\t42\r\n", 42, std::nullopt},
        FileCase{"PlusZero", "+0", 0, std::nullopt},
        FileCase{"MinusZero", "-0", 0, std::nullopt},
        FileCase{"Negative", "-5", -5, std::nullopt},
        FileCase{"MaxInt", "9223372036854775807", kMax, std::nullopt},
        FileCase{"MinInt", "-9223372036854775808", kMin, std::nullopt},
        FileCase{"Empty", "", 0, "empty file"},
        FileCase{"OnlySpaces", "   \n", 0, R"(parsing "": invalid syntax)"},
        FileCase{"Hex", "0x0", 0, R"(parsing "0x0": invalid syntax)"},
        FileCase{"Underscore", "1_0", 0, R"(parsing "1_0": invalid syntax)"},
        FileCase{"Letters", "abc", 0, R"(parsing "abc": invalid syntax)"},
        FileCase{"SignOnly", "-", 0, R"(parsing "-": invalid syntax)"},
        FileCase{"DoubleSign", "+-1", 0, R"(parsing "+-1": invalid syntax)"},
        FileCase{"InnerSpace", "1 2", 0, R"(parsing "1 2": invalid syntax)"},
        FileCase{"OverMax", "9223372036854775808", kMax,
                 R"(parsing "9223372036854775808": value out of range)"},
        FileCase{"UnderMin", "-9223372036854775809", kMin,
                 R"(parsing "-9223372036854775809": value out of range)"},
        FileCase{"BigThenBadIsSyntax", "99999999999999999999x", 0,
                 R"(parsing "99999999999999999999x": invalid syntax)"},
        // Only the first 100 bytes are looked at, so the number is cut there.
        FileCase{"Cut150Digits", k150Digits, kMax,
                 "parsing \"" + std::string(100, '9') + "\": value out of range"},
        // The cut falls before the junk, so it is never seen.
        FileCase{"JunkAfter100Bytes", std::string(99, ' ') + "5" + "junk", 5, std::nullopt}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseInt, ReasonsAreTestableValues) {
  EXPECT_TRUE(ParseDecimal("x").err.Is(ErrSyntax()));
  EXPECT_TRUE(ParseDecimal("99999999999999999999").err.Is(ErrRange()));
  EXPECT_FALSE(ParseDecimal("x").err.Is(ErrRange()));
}

TEST(ParseInt, MissingFileGivesTheOpenError) {
  TempDir dir;
  IntResult r = ParseInt(dir.path() + "/missing");
  EXPECT_EQ(r.value, 0);
  EXPECT_TRUE(orvane::errs::IsNotExist(r.err));
  EXPECT_EQ(r.err.Text(), "open " + dir.path() + "/missing: no such file or directory");
}

TEST(ParseInt, DirectoryGivesTheReadError) {
  TempDir dir;
  IntResult r = ParseInt(dir.path());
  EXPECT_EQ(r.value, 0);
  EXPECT_EQ(r.err.Errno(), EISDIR);
}

TEST(ParseInt, ClosesTheFileOnEveryPath) {
  TempDir dir;
  std::string good = dir.File("good", "1");
  std::string bad = dir.File("bad", "x");
  std::string empty = dir.File("empty", "");
  int before = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(before);
  for (int i = 0; i < 10; ++i) {
    (void)ParseInt(good);
    (void)ParseInt(bad);
    (void)ParseInt(empty);
  }
  int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(after);
  EXPECT_EQ(before, after) << "a descriptor leaked";
}

}  // namespace
}  // namespace tarn::futil
