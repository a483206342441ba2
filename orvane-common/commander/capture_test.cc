/*
 * Tests the head-and-tail excerpt saver, saveProcessOutput and OutputSpool, each file test in a
 * fresh temporary directory. The saver cases use a 40-byte limit and patterned bytes, so the order
 * of what is kept shows. The file tests fix one local time, so every name ends in
 * 2025-03-14T09-26-53. They check contents, mode 0600, numbering on a name clash, refusal of
 * planted links and FIFOs, and that a failure leaves nothing further behind. OutputSpool must show
 * no spool name and must save every byte written.
 */
#include "orvane-common/commander/capture.h"
#include "orvane-common/errs/errs_testing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/sys/dirfile.h"

namespace orvane::commander {
namespace {

using ::orvane::errs::testing::IsError;

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsNotExistError;

namespace fs = std::filesystem;

// b0, b1, ... as distinct single bytes, so the order of what is kept shows.
std::string Bytes(size_t from, size_t to) {
  std::string s;
  // Values repeat every 90 indices, so bytes are distinct only within a 90-byte window, which
  // covers each kept range the tests compare.
  for (size_t i = from; i < to; ++i) s += static_cast<char>('!' + i % 90);
  return s;
}

// Builds the same line that prefixSuffixSaver::Bytes puts between head and tail.
std::string Marker(int n) { return "\n... omitting " + std::to_string(n) + " bytes ...\n"; }

// With limit 40, up to 80 bytes come back whole; past that the first 40 and last 40 are kept and
// the marker counts the rest, so 100 bytes keep 0 to 39 and 60 to 99 and omit 20.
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
  // The one-byte-writes case is filled here because it needs 100 entries; the index 6 must match
  // its place in the list.
  for (size_t i = 0; i < 100; ++i) cases[6].writes.push_back(Bytes(i, i + 1));
  // In "ring wraps twice", 200 bytes in four writes omit exactly 120, which is 200 minus 80,
  // whether the bytes are dropped before the ring or overwritten inside it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prefixSuffixSaver s(40);
    for (const std::string& w : c.writes) ASSERT_TRUE(s.Write(w));
    EXPECT_EQ(s.Bytes(), c.want);
    EXPECT_EQ(s.Bytes(), c.want) << "reading must not change the saver";
  }
}

// Each test gets a new directory from mkdtemp and a fixed local time of 09:26:53 plus 700 ms.
class SaveProcessOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "capture_test.XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    std::tm local{};
    local.tm_year = 2025 - 1900;
    // tm_mon counts from 0, so 2 is March.
    local.tm_mon = 2;
    local.tm_mday = 14;
    local.tm_hour = 9;
    local.tm_min = 26;
    local.tm_sec = 53;
    // -1 lets mktime decide daylight saving, so the time formats back to the same local fields.
    local.tm_isdst = -1;
    // The 700 ms past the second must not show in names, which use whole seconds.
    when_ = std::chrono::system_clock::from_time_t(std::mktime(&local)) + std::chrono::milliseconds(700);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t Mode(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Keeps the permission and special bits and drops the file type.
    return st.st_mode & 07777;
  }
  // Sorted, so comparisons do not depend on the order the directory lists its entries.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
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
  EXPECT_EQ(Mode(err_path), 0600u);

  // The same program failing again within the second keeps both files, whatever the umask.
  mode_t old = ::umask(0);
  // dir is passed as dir_ + "/./", yet the returned paths are dir_ + "/name", and with umask 0 the
  // files must still be 0600.
  auto again = saveProcessOutput(dir_ + "/./", "install", std::string("out"), std::string(""), when_);
  ::umask(old);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->stdoutPath, dir_ + "/install-2025-03-14T09-26-53.stdout");
  // stdout keeps the plain name because no .stdout existed yet; stderr moves to .1 because a
  // regular file already holds the first name.
  EXPECT_EQ(again->stderrPath, dir_ + "/install-2025-03-14T09-26-53.1.stderr");
  EXPECT_EQ(Read(again->stdoutPath), "out");
  EXPECT_EQ(Read(err_path), "boom\n") << "the first file is kept";
  EXPECT_EQ(Read(again->stderrPath), "") << "a present but empty buffer still writes a file";
  EXPECT_EQ(Mode(again->stdoutPath), 0600u);
  EXPECT_EQ(Mode(again->stderrPath), 0600u);
}

TEST_F(SaveProcessOutputTest, FullProgramPathLandsDirectlyInTheDirectory) {
  // Only the last element, install, names the file, and nothing is created under the program's own
  // directories.
  auto r = saveProcessOutput(dir_, "/tmp/pkg123/helpers/install", std::nullopt, std::string("x"),
                             when_);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->stderrPath, dir_ + "/install-2025-03-14T09-26-53.stderr");
  EXPECT_EQ(Read(r->stderrPath), "x");
}

// The state of a file that must not change: its bytes, mode, owner and links.
struct FileState {
  std::string bytes;
  struct stat st{};
  static FileState Of(const std::string& path) {
    FileState f;
    EXPECT_EQ(::lstat(path.c_str(), &f.st), 0) << path;
    std::ifstream in(path);
    f.bytes.assign(std::istreambuf_iterator<char>(in), {});
    return f;
  }
  bool operator==(const FileState& o) const {
    // Inode and link count show that the same file is kept and that no link was added or removed.
    return bytes == o.bytes && st.st_mode == o.st.st_mode && st.st_uid == o.st.st_uid && st.st_gid == o.st.st_gid &&
           st.st_nlink == o.st.st_nlink && st.st_ino == o.st.st_ino;
  }
};

// Another user who can write the log directory plants something at the name the
// error output will take. A link or a FIFO is refused and the save fails, saying
// why; a regular file is passed over for the next name. What was planted, and
// what it points to, stay exactly as they were, and nothing appears outside.
TEST_F(SaveProcessOutputTest, APlantedNameIsNeverWrittenThrough) {
  // A sibling directory outside the log directory holds the file that a planted name may point to.
  const std::string outside_dir = dir_ + ".outside";
  ASSERT_TRUE(fs::create_directory(outside_dir));
  const std::string outside = outside_dir + "/shadow";
  std::ofstream(outside) << "root:secret:\n";
  // A known mode lets FileState catch any chmod made through a link.
  ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
  const std::string at = dir_ + "/install-2025-03-14T09-26-53.stderr";
  const std::string next = dir_ + "/install-2025-03-14T09-26-53.1.stderr";

  struct Case {
    std::string label;
    std::function<void()> plant;
    std::string refused;  // the reason; empty: saved under the next name
  };
  // A hard link is a regular file but has 2 links, so it is refused; only a regular file with a
  // single link, even one owned by another user, is passed over for the next name.
  const Case cases[] = {
      {"symlink to a root-owned file", [&] { fs::create_symlink(outside, at); },
       "symbolic link, not a regular file"},
      {"dangling symlink", [&] { fs::create_symlink(outside_dir + "/new", at); }, "symbolic link, not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); }, "FIFO, not a regular file"},
      {"hard link to a root-owned file", [&] { fs::create_hard_link(outside, at); }, "regular file with 2 links"},
      {"file of another user", [&] {
         std::ofstream(at) << "theirs";
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    c.plant();
    // The snapshots are taken after planting, so only the effects of the save are compared.
    const FileState outside_before = FileState::Of(outside);
    struct stat planted_before{};
    ASSERT_EQ(::lstat(at.c_str(), &planted_before), 0);
    const auto names_before = Names();
    auto r = saveProcessOutput(dir_, "/pkg/helpers/install", std::nullopt, std::string("installer output"), when_);
    if (c.refused.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(r->stderrPath, next);
      EXPECT_EQ(Read(next), "installer output");
      EXPECT_EQ(Read(at), "theirs");
      // The next name is removed, so the following case starts from the same set of names.
      ASSERT_EQ(::unlink(next.c_str()), 0);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "create " + at + ": refused: " + c.refused);
      // The failure must also carry sys::ErrRefused as its cause, not just the right text.
      EXPECT_THAT(r, HasError(IsError(sys::ErrRefused())));
    }
    EXPECT_TRUE(FileState::Of(outside) == outside_before) << "the outside file changed";
    struct stat planted_after{};
    ASSERT_EQ(::lstat(at.c_str(), &planted_after), 0);
    // lstat looks at the planted entry itself, not at what a link points to.
    EXPECT_EQ(planted_after.st_ino, planted_before.st_ino);
    EXPECT_EQ(planted_after.st_mode, planted_before.st_mode);
    EXPECT_EQ(planted_after.st_uid, planted_before.st_uid);
    EXPECT_EQ(Names(), names_before) << "nothing else is left";
    std::vector<std::string> outside_names;
    for (const auto& e : fs::directory_iterator(outside_dir)) outside_names.push_back(e.path().filename().string());
    EXPECT_EQ(outside_names, std::vector<std::string>{"shadow"}) << "nothing was created outside";
    // Each case removes its planted entry, so the next case can plant at the same name.
    ASSERT_EQ(::unlink(at.c_str()), 0);
  }
  fs::remove_all(outside_dir);
}

TEST_F(SaveProcessOutputTest, FailuresWriteNothingFurtherAndReturnNoPath) {
  // The log directory is never created, so a missing one fails with a not-exist error.
  auto missing = saveProcessOutput(dir_ + "/missing", "install", std::nullopt, std::string("x"),
                                   when_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing, HasError(IsNotExistError()));
  EXPECT_FALSE(fs::exists(dir_ + "/missing")) << "the directory is not created";

  // A directory in the way of the standard-output file makes its write fail.
  fs::create_directory(dir_ + "/install-2025-03-14T09-26-53.stdout");
  // Standard output is handled first, so its failure returns before any .stderr file is made.
  auto blocked = saveProcessOutput(dir_, "install", std::string("o"), std::string("e"), when_);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(fs::exists(dir_ + "/install-2025-03-14T09-26-53.stderr"));
}

class OutputSpoolTest : public SaveProcessOutputTest {};

// What the program writes goes to disk as it comes: the saved file holds every
// byte, the excerpt stays bounded, and the spool leaves no name behind.
TEST_F(OutputSpoolTest, SavesEverythingAndKeepsAnExcerpt) {
  // The constructor removes the spool's name at once, so the directory already looks empty.
  OutputSpool spool(dir_, 40);
  EXPECT_TRUE(Names().empty()) << "the spool has no name";
  std::string all;
  for (size_t i = 0; i < 40; ++i) {
    // Forty chunks of 1000 patterned bytes plus 64 KiB of one letter make 2,661,440 bytes in all.
    std::string chunk = Bytes(i * 1000, (i + 1) * 1000) + std::string(64 * 1024, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(spool.Write(chunk));
    all += chunk;
  }
  // The marker counts all but the first 40 and last 40 bytes, 2,661,360 in this run.
  EXPECT_EQ(spool.Excerpt(), all.substr(0, 40) + Marker(static_cast<int>(all.size() - 80)) +
                                 all.substr(all.size() - 40));
  auto path = spool.Save("/tmp/pkg/helpers/install", when_);
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(*path, dir_ + "/install-2025-03-14T09-26-53.stderr");
  // EXPECT_TRUE keeps a mismatch from printing two strings megabytes long.
  EXPECT_TRUE(Read(*path) == all);
  EXPECT_EQ(Mode(*path), 0600u);
  // Only the saved file remains, because the spool left no name behind.
  EXPECT_EQ(Names(), std::vector<std::string>{"install-2025-03-14T09-26-53.stderr"});
}

TEST_F(OutputSpoolTest, TwoFailuresInOneSecondKeepBothFiles) {
  std::vector<std::string> paths;
  for (const char* text : {"first", "second"}) {
    // Each pass makes its own spool; the second Save finds the first file and takes the .1 name.
    OutputSpool spool(dir_, 40);
    ASSERT_TRUE(spool.Write(text));
    auto path = spool.Save("install", when_);
    ASSERT_TRUE(path) << path.error().Text();
    paths.push_back(*path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{dir_ + "/install-2025-03-14T09-26-53.stderr",
                                             dir_ + "/install-2025-03-14T09-26-53.1.stderr"}));
  EXPECT_EQ(Read(paths[0]), "first");
  EXPECT_EQ(Read(paths[1]), "second");
  for (const auto& p : paths) EXPECT_EQ(Mode(p), 0600u);
}

TEST_F(OutputSpoolTest, AMissingDirectoryFailsOnlyTheSave) {
  // The constructor records the open error instead of failing; writes still feed the excerpt, and
  // only Save reports the error.
  OutputSpool spool(dir_ + "/missing", 40);
  ASSERT_TRUE(spool.Write("still excerpted"));
  EXPECT_EQ(spool.Excerpt(), "still excerpted");
  auto path = spool.Save("install", when_);
  ASSERT_FALSE(path);
  EXPECT_THAT(path, HasError(IsNotExistError()));
}

}  // namespace
}  // namespace orvane::commander
