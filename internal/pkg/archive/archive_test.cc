#include "internal/pkg/archive/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/pkg/services/selfupdate/testing/streams.h"
#include "internal/pkg/services/selfupdate/testing/tarball.h"

namespace tarn::archive {
namespace {

namespace fs = std::filesystem;
namespace t = tarn::services::selfupdate::testing;
using t::Dir;
using t::File;
using t::Symlink;
using t::TarEntry;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(IsSafeName, Table) {
  struct Case {
    std::string name;
    bool safe;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", false},
           {"/etc/x", false},
           {"/", false},
           {"..", false},
           {"../x", false},
           {"a/../../x", false},
           {"a/./../../x", false},
           {"./..", false},
           {"a", true},
           {"./a", true},
           {"a/../b", true},
           {"a//b", true},
           {"a/..", true},
           {".", true},
           {"..a", true},
           {"a/..b", true},
           {"a/b/../../c", true},
       }) {
    EXPECT_EQ(isSafeName(c.name), c.safe) << '"' << c.name << '"';
  }
}

// Every case runs twice: with the kernel resolving beneath the destination, and
// with the descriptor walk older kernels get.
class TarGzExtractTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    root_ = fs::temp_directory_path() / ("archive_test." + std::to_string(::getpid()) + "." +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(dest());
    fs::create_directories(outside());
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  fs::path dest() const { return root_ / "pkg"; }
  fs::path outside() const { return root_ / "outside"; }

  errs::Status Extract(const std::string& gz, size_t chunk = SIZE_MAX) {
    t::StringReader src(gz, chunk);
    return TarGzExtract(src, dest(), ExtractOptions{.force_descriptor_walk = GetParam()});
  }
  errs::Status Extract(const std::vector<TarEntry>& entries) { return Extract(t::MakeTarGz(entries)); }

  fs::path root_;
  mode_t old_umask_ = 0;
};

TEST_P(TarGzExtractTest, UnpacksFilesDirectoriesAndLinks) {
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  auto s = Extract({
      Dir("helpers/"),
      File("helpers/install", "#!/bin/sh\nexit 0\n", 0755),
      File("data.bin", big, 0600),
      Symlink("current", "helpers/install"),
      Dir("a/b/c/"),
      File(std::string(150, 'n'), "long name"),
      TarEntry{.name = "legacy/", .type = '\0', .mode = 0755},
  });
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "helpers/install"), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(ModeOf(dest() / "helpers/install"), 0755u);
  EXPECT_EQ(ReadFile(dest() / "data.bin"), big);
  EXPECT_EQ(ModeOf(dest() / "data.bin"), 0600u);
  EXPECT_EQ(fs::read_symlink(dest() / "current"), "helpers/install");
  EXPECT_TRUE(fs::is_directory(dest() / "a/b/c"));
  EXPECT_EQ(ModeOf(dest() / "a/b/c"), 0755u);
  EXPECT_EQ(ReadFile(dest() / std::string(150, 'n')), "long name");
  EXPECT_TRUE(fs::is_directory(dest() / "legacy"));
}

TEST_P(TarGzExtractTest, ReadsAStreamThatArrivesInTinyPieces) {
  auto gz = t::MakeTarGz({Dir("d/"), File("d/f", std::string(100000, 'q'))});
  auto s = Extract(gz, 7);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "d/f"), std::string(100000, 'q'));
}

TEST_P(TarGzExtractTest, AppliesOnlyPermissionBitsLessTheUmask) {
  ::umask(027);
  auto s = Extract({File("suid", "x", 04755), File("sticky", "y", 01777), Dir("dir/", 0777)});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ModeOf(dest() / "suid"), 0750u);
  EXPECT_EQ(ModeOf(dest() / "sticky"), 0750u);
  EXPECT_EQ(ModeOf(dest() / "dir"), 0750u);
}

TEST_P(TarGzExtractTest, AcceptsNamesThatStayInside) {
  auto s = Extract({File("./a", "1"), File("x/../b", "2"), Dir("c/"), File("c//d", "3"), Dir("e/..")});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "a"), "1");
  EXPECT_EQ(ReadFile(dest() / "b"), "2");
  EXPECT_FALSE(fs::exists(dest() / "x"));
  EXPECT_EQ(ReadFile(dest() / "c/d"), "3");
}

TEST_P(TarGzExtractTest, ALaterEntryReplacesAnEarlierFileWhole) {
  auto s = Extract({File("f", "a much longer first version"), File("f", "short")});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "f"), "short");
}

TEST_P(TarGzExtractTest, CreatesLinksAsStored) {
  auto s = Extract({Symlink("out", "../../outside"), Symlink("abs", outside().string())});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(fs::read_symlink(dest() / "out"), "../../outside");
  EXPECT_EQ(fs::read_symlink(dest() / "abs"), outside());
}

TEST_P(TarGzExtractTest, DoesNotCreateParentsOfFiles) {
  auto s = Extract({File("dir/f", "x")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(errs::IsNotExist(s.error())) << s.error().Text();
}

TEST_P(TarGzExtractTest, StopsAtTheArchiveEnd) {
  std::string tar = t::MakeTar({File("f", "x")});
  std::string gz = t::Gzip(tar) + "trailing bytes that are never looked at";
  auto s = Extract(gz);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "f"), "x");
}

TEST_P(TarGzExtractTest, ArchiveWithoutEndBlocksEndsAtAnEntryBoundary) {
  auto s = Extract(t::Gzip(t::MakeTar({File("f", "x")}, false)));
  ASSERT_TRUE(s) << s.error().Text();
}

TEST_P(TarGzExtractTest, HostileArchivesWriteNothingOutside) {
  const std::string out = outside().string();
  struct Case {
    std::string label;
    std::vector<TarEntry> entries;
    std::string error;
  };
  std::vector<Case> cases = {
      {"parent", {File("../x", "x")}, "unsafe file name: ../x"},
      {"absolute", {File(out + "/x", "x")}, "unsafe file name: " + out + "/x"},
      {"climbing", {File("a/../../x", "x")}, "unsafe file name: a/../../x"},
      {"file below a symlink", {Symlink("d", out), File("d/x", "x")}, "unsafe file name: d/x"},
      {"directory below a symlink", {Symlink("d", out), Dir("d/sub/")}, "unsafe file name: d/sub/"},
      {"symlink below a symlink", {Symlink("d", out), Symlink("d/l", "x")}, "unsafe file name: d/l"},
      {"deep below a symlink", {Dir("a/"), Symlink("a/d", out), Dir("a/d/e/f/")}, "unsafe file name: a/d/e/f/"},
      {"file over a symlink", {Symlink("l", out + "/f"), File("l", "x")}, "unsafe file name: l"},
      {"directory over a symlink", {Symlink("l", out), Dir("l/")}, "unsafe file name: l/"},
      {"relative symlink climbing", {Symlink("up", "../outside"), File("up/x", "x")}, "unsafe file name: up/x"},
      {"hard link", {TarEntry{.name = "h", .type = '1', .link = "/etc/passwd"}}, "unsupported entry type: 49"},
      {"fifo", {TarEntry{.name = "p", .type = '6'}}, "unsupported entry type: 54"},
      {"char device", {TarEntry{.name = "c", .type = '3'}}, "unsupported entry type: 51"},
      {"block device", {TarEntry{.name = "b", .type = '4'}}, "unsupported entry type: 52"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto s = Extract(c.entries);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.error);
    EXPECT_TRUE(fs::is_empty(outside()));
    EXPECT_FALSE(fs::exists(root_ / "x"));
  }
}

TEST_P(TarGzExtractTest, EmptyNameIsUnsafe) {
  auto s = Extract({File("", "x")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unsafe file name: ");
}

TEST_P(TarGzExtractTest, CutArchivesFailWithUnexpectedEnd) {
  std::string tar = t::MakeTar({File("a", std::string(5000, 'a')), File("b", std::string(5000, 'b'))});
  // A complete gzip stream of a cut tar archive, and a cut gzip stream of a whole one.
  for (const std::string& gz : {t::Gzip(tar.substr(0, 512 + 5000 + 600)), t::Gzip(tar).substr(0, 60)}) {
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto s = Extract(gz);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(errs::UnexpectedEndOfData())) << s.error().Text();
  }
}

TEST_P(TarGzExtractTest, RejectsWhatIsNotGzip) {
  auto s = Extract(t::MakeTar({File("a", "x")}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "gzip: invalid header");
}

TEST_P(TarGzExtractTest, RejectsACorruptArchiveHeader) {
  std::string tar = t::MakeTar({File("a", "x")});
  tar[150] ^= 0x5a;  // inside the header checksum
  auto s = Extract(t::Gzip(tar));
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().Is(errs::UnexpectedEndOfData())) << s.error().Text();
}

INSTANTIATE_TEST_SUITE_P(Resolution, TarGzExtractTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "DescriptorWalk" : "Openat2"; });

}  // namespace
}  // namespace tarn::archive
