/*
 * Tests for isSafeName and TarGzExtract, run against real gzip-compressed tar archives built by
 * the tarball helpers or read from a corpus directory. Each TEST_P runs twice, once with the
 * kernel resolving paths beneath the destination and once with the forced descriptor walk. SetUp
 * gives each test a private root holding the destination "pkg" and a sibling "outside", which
 * hostile archives aim at and which must stay empty. The Extract helpers feed an archive through a
 * StringReader in pieces of a chosen size. Results are judged by the exact error text and by what
 * the destination holds afterwards.
 */
#include "internal/pkg/archive/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/pkg/archive/child_test_util.h"
#include "internal/pkg/archive/testing/tarball.h"
#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/streams_testing.h"

namespace tarn::archive {
namespace {

using ::testing::Not;

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;

namespace fs = std::filesystem;
namespace t = tarn::archive::testing;
using orvane::sys::testing::StringReader;
using t::Dir;
using t::File;
using t::Symlink;
using t::TarEntry;

// Reads the whole file in binary mode, so file data is compared byte for byte.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat reports a symbolic link's own mode rather than its target's. The mask keeps the
// permission, set-ID and sticky bits and drops the file type. EXPECT_EQ records a failed lstat
// without stopping the test.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Worked cases: "a/../../x" cleans to "../x" and is refused, while "a/.." cleans to "." and is
// kept. "..a" and "a/..b" have no dot element, so they are judged as written.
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
    // The quotes make the empty name visible in a failure message.
    EXPECT_EQ(isSafeName(c.name), c.safe) << '"' << c.name << '"';
  }
}

// Limits no test archive comes near unless it means to.
constexpr UnpackLimits kRoomy{.max_bytes = 1ull << 32, .max_entries = 100000};

// Every case runs twice: with the kernel resolving beneath the destination, and
// with the descriptor walk older kernels get.
class TarGzExtractTest : public ::testing::TestWithParam<bool> {
 protected:
  // umask 022 makes the asserted modes predictable, so a file stored as 0755 stays 0755. The root
  // is named by process ID and test name, so concurrent runs do not share it. remove_all clears
  // anything a crashed run left behind.
  void SetUp() override {
    old_umask_ = ::umask(022);
    root_ = fs::temp_directory_path() / ("archive_test." + std::to_string(::getpid()) + "." +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(dest());
    fs::create_directories(outside());
  }
  // Restores the process umask, which AppliesOnlyPermissionBitsLessTheUmask changes to 027.
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(root_);
  }

  fs::path dest() const { return root_ / "pkg"; }
  fs::path outside() const { return root_ / "outside"; }

  // chunk SIZE_MAX hands the whole archive over in one piece, and limits default to kRoomy. A
  // destination that fails to open is reported, but the call is still made, so the failure also
  // shows in the returned status.
  errs::Status Extract(const std::string& gz, size_t chunk = SIZE_MAX, UnpackLimits limits = kRoomy) {
    StringReader src(gz, chunk);
    orvane::sys::Fd dir = testing::OpenDir(dest());
    EXPECT_TRUE(dir.valid());
    return TarGzExtract(src, dir.get(), dest(), limits, ExtractOptions{.forceDescriptorWalk = GetParam()});
  }
  // Builds the gzip-compressed tar from the entries and unpacks it in one piece.
  errs::Status Extract(const std::vector<TarEntry>& entries) { return Extract(t::MakeTarGz(entries)); }

  fs::path root_;
  mode_t old_umask_ = 0;
};

// At 3 MiB plus 17 bytes, data.bin spans many 256 KiB read buffers. Varying every 4096th byte
// makes a block written at the wrong offset show in the comparison. The 150-character name is
// longer than the 100 bytes a plain tar header holds. "legacy/" uses the NUL type flag with a
// trailing slash, which is unpacked as a directory.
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

// Seven-byte reads put gzip and tar boundaries at arbitrary places inside headers and data.
TEST_P(TarGzExtractTest, ReadsAStreamThatArrivesInTinyPieces) {
  auto gz = t::MakeTarGz({Dir("d/"), File("d/f", std::string(100000, 'q'))});
  auto s = Extract(gz, 7);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "d/f"), std::string(100000, 'q'));
}

// Only the low nine mode bits are kept, and then the umask applies. 04755 & 0777 = 0755, less 027
// gives 0750. 01777 gives 0777, less 027 gives 0750. A directory stored as 0777 ends up 0750 as
// well.
TEST_P(TarGzExtractTest, AppliesOnlyPermissionBitsLessTheUmask) {
  ::umask(027);
  auto s = Extract({File("suid", "x", 04755), File("sticky", "y", 01777), Dir("dir/", 0777)});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ModeOf(dest() / "suid"), 0750u);
  EXPECT_EQ(ModeOf(dest() / "sticky"), 0750u);
  EXPECT_EQ(ModeOf(dest() / "dir"), 0750u);
}

// "x/../b" cleans to "b", so no "x" directory is made. "e/.." cleans to ".", the destination
// itself, and is accepted as a directory entry.
TEST_P(TarGzExtractTest, AcceptsNamesThatStayInside) {
  auto s = Extract({File("./a", "1"), File("x/../b", "2"), Dir("c/"), File("c//d", "3"), Dir("e/..")});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "a"), "1");
  EXPECT_EQ(ReadFile(dest() / "b"), "2");
  EXPECT_FALSE(fs::exists(dest() / "x"));
  EXPECT_EQ(ReadFile(dest() / "c/d"), "3");
}

// The second "f" is shorter than the first, so any leftover bytes of the first version would show
// after "short".
TEST_P(TarGzExtractTest, ALaterEntryReplacesAnEarlierFileWhole) {
  auto s = Extract({File("f", "a much longer first version"), File("f", "short")});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "f"), "short");
}

// A link's target is stored verbatim, even one pointing outside or an absolute one. Only paths
// that pass through a link are checked.
TEST_P(TarGzExtractTest, CreatesLinksAsStored) {
  auto s = Extract({Symlink("out", "../../outside"), Symlink("abs", outside().string())});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(fs::read_symlink(dest() / "out"), "../../outside");
  EXPECT_EQ(fs::read_symlink(dest() / "abs"), outside());
}

// Only directory entries create directories, so a file whose parent was never listed fails with a
// not-exist error.
TEST_P(TarGzExtractTest, DoesNotCreateParentsOfFiles) {
  auto s = Extract({File("dir/f", "x")});
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsNotExistError()));
}

// Bytes after the gzip stream would fail as a second gzip member if they were read. Success
// therefore shows that reading stopped at the archive's end.
TEST_P(TarGzExtractTest, StopsAtTheArchiveEnd) {
  std::string tar = t::MakeTar({File("f", "x")});
  std::string gz = t::Gzip(tar) + "trailing bytes that are never looked at";
  auto s = Extract(gz);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(ReadFile(dest() / "f"), "x");
}

// The tar is built without its end-of-archive blocks. Success shows that a stream ending cleanly
// between entries is accepted.
TEST_P(TarGzExtractTest, ArchiveWithoutEndBlocksEndsAtAnEntryBoundary) {
  auto s = Extract(t::Gzip(t::MakeTar({File("f", "x")}, false)));
  ASSERT_TRUE(s) << s.error().Text();
}

// Every case must fail with its own message, leave "outside" empty and create no "x" in the root,
// which is where "../x" would land. Most cases route a later entry through a link that points out
// of the destination. The hard link is refused by its type byte, 49.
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
      {"hard link", {TarEntry{.name = "h", .type = '1', .link = out + "/f"}}, "unsupported entry type: 49"},
  };
  // The destination is rebuilt for each case, so a link left by one case cannot affect the next.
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

// What the destination holds: "f=<contents>" for a file, "d/" for a directory,
// "l -> <target>" for a symbolic link, in name order.
std::vector<std::string> Listing(const fs::path& dir) {
  // recursive_directory_iterator does not follow symbolic links by default, so a link is listed
  // once and its target is never walked.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
    } else if (e.is_directory()) {
      out.push_back(rel + "/");
    } else if (e.is_regular_file()) {
      out.push_back(rel + "=" + ReadFile(e.path()));
    } else {
      // "?" marks anything that is not a file, directory or link, such as a FIFO, so its presence
      // makes the comparison fail.
      out.push_back(rel + "?");
    }
  }
  // Sorting makes the listing independent of directory iteration order.
  std::sort(out.begin(), out.end());
  return out;
}

// One row per tar type flag: files, directories and symbolic links are unpacked,
// extended and long-name headers belong to the entry after them, and every other
// type is refused with its type byte before anything of it reaches the disk, even
// where libarchive would read it as a regular file (a contiguous file, an old GNU
// sparse file).
TEST_P(TarGzExtractTest, EntryTypes) {
  const std::string out = outside().string();
  // 145 and 130 characters, both past the 100-byte name and link fields, so the tarball helper has
  // to carry them in extended or long-name headers.
  const std::string long_name = "long/" + std::string(140, 'n');
  const std::string long_target = std::string(130, 't');
  struct Row {
    std::string label;
    std::vector<TarEntry> entries;
    std::string error;               // empty when the archive unpacks
    std::vector<std::string> holds;  // what the destination holds afterwards
  };
  const std::vector<Row> rows = {
      {"'0' regular file", {File("f", "data")}, "", {"f=data"}},
      {"'0' with a trailing slash is still a file", {TarEntry{.name = "g/", .type = '0'}}, "", {"g="}},
      {"'0' with a link path is still a file", {TarEntry{.name = "f", .data = "x", .pax = {{"linkpath", out}}}}, "",
       {"f=x"}},
      {"NUL regular file", {TarEntry{.name = "h", .type = '\0', .data = "legacy"}}, "", {"h=legacy"}},
      {"NUL with a trailing slash is a directory", {TarEntry{.name = "d/", .type = '\0'}}, "", {"d/"}},
      {"'1' hard link", {TarEntry{.name = "h", .type = '1', .link = out + "/f"}}, "unsupported entry type: 49", {}},
      {"'2' symbolic link", {Symlink("l", "target")}, "", {"l -> target"}},
      {"'3' character device", {TarEntry{.name = "c", .type = '3'}}, "unsupported entry type: 51", {}},
      {"'4' block device", {TarEntry{.name = "b", .type = '4'}}, "unsupported entry type: 52", {}},
      {"'5' directory", {Dir("a/b/")}, "", {"a/", "a/b/"}},
      {"'6' FIFO", {TarEntry{.name = "p", .type = '6'}}, "unsupported entry type: 54", {}},
      {"'7' contiguous file", {TarEntry{.name = "c", .type = '7', .data = "x"}}, "unsupported entry type: 55", {}},
      {"'x' extended header", {TarEntry{.name = "short", .data = "y", .pax = {{"path", "from-pax"}}}}, "",
       {"from-pax=y"}},
      {"'x' long name", {Dir("long/"), File(long_name, "z")}, "", {"long/", "long/" + std::string(140, 'n') + "=z"}},
      {"'g' global header",
       {TarEntry{.name = "pax_global_header", .type = 'g', .data = t::PaxRecord("comment", "built")},
        File("after", "a")},
       "", {"after=a"}},
      {"'L' long name", {Dir("long/"), TarEntry{.name = long_name, .data = "L", .gnu = true}}, "",
       {"long/", "long/" + std::string(140, 'n') + "=L"}},
      {"'K' long link target", {TarEntry{.name = "k", .type = '2', .link = long_target, .gnu = true}}, "",
       {"k -> " + long_target}},
      {"'x' and 'L' before a contiguous file",
       {TarEntry{.name = long_name, .type = '7', .data = "x", .gnu = true, .pax = {{"mtime", "1"}}}},
       "unsupported entry type: 55", {}},
      {"'S' old GNU sparse file of 2 GiB",
       {TarEntry{.name = "s", .type = 'S', .data = "end", .gnu = true, .sparseSize = 2ull << 30}},
       "unsupported entry type: 83", {}},
      {"'A' Solaris ACL", {TarEntry{.name = "a", .type = 'A'}, File("f", "x")}, "unsupported entry type: 65", {}},
      {"'D' GNU directory dump", {TarEntry{.name = "d/", .type = 'D', .data = "Yf", .gnu = true}},
       "unsupported entry type: 68", {}},
      {"'I' inode metadata", {TarEntry{.name = "i", .type = 'I'}}, "unsupported entry type: 73", {}},
      {"'M' GNU continued file", {TarEntry{.name = "m", .type = 'M', .data = "x", .gnu = true}},
       "unsupported entry type: 77", {}},
      {"'N' old GNU long names", {TarEntry{.name = "n", .type = 'N', .data = "x", .gnu = true}},
       "unsupported entry type: 78", {}},
      {"'V' GNU volume label", {TarEntry{.name = "label", .type = 'V', .gnu = true}, File("f", "x")},
       "unsupported entry type: 86", {}},
      {"'X' Solaris extended header", {TarEntry{.name = "x", .type = 'X', .data = t::PaxRecord("path", "y")},
                                       File("f", "x")},
       "unsupported entry type: 88", {}},
      {"an unknown type", {Dir("keep/"), TarEntry{.name = "keep/q", .type = 'Q', .data = "x"}},
       "unsupported entry type: 81", {"keep/"}},
  };
  for (const Row& row : rows) {
    // Each row is also read in seven-byte pieces, so an entry's type byte is still read correctly
    // when a buffer boundary falls inside its header.
    for (size_t piece : {SIZE_MAX, size_t{7}}) {
      SCOPED_TRACE(row.label + (piece == SIZE_MAX ? "" : ", in pieces"));
      fs::remove_all(dest());
      fs::create_directories(dest());
      auto s = Extract(t::MakeTarGz(row.entries), piece);
      if (row.error.empty()) {
        EXPECT_TRUE(s) << s.error().Text();
      } else {
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().Text(), row.error);
      }
      // A refused row leaves only what came before the refused entry, for example "keep/" in the
      // last row.
      EXPECT_EQ(Listing(dest()), row.holds);
      EXPECT_TRUE(fs::is_empty(outside()));
    }
  }
}

// Until the signature is known, what an archive puts on disk is bounded by the
// sizes its files declare, sparse ones at their full size, and by the number of
// its entries; an entry that would pass a bound is refused before it is written.
TEST_P(TarGzExtractTest, UnpackingLimits) {
  // Worked numbers under kMiB: six files of 200000 bytes admit five (1000000 bytes). The sixth
  // would reach 1200000, past 1048576, so five are left. Four files of 262144 bytes total exactly
  // 1048576 and are admitted, because Admit refuses only a size above the room left.
  constexpr UnpackLimits kMiB{.max_bytes = 1 << 20, .max_entries = 100};
  auto files = [](int n, size_t size) {
    std::vector<TarEntry> v;
    for (int i = 0; i < n; ++i) v.push_back(File("f" + std::to_string(i), std::string(size, 'z')));
    return v;
  };
  std::vector<TarEntry> dirs_and_links = {Dir("d/"), Symlink("l", "d"), File("f", "")};
  struct Row {
    std::string label;
    std::string archive;
    UnpackLimits limits;
    std::string error;  // empty when the archive unpacks
    size_t left;        // entries in the destination afterwards
  };
  // 16 MiB of zeros in a few kilobytes.
  const std::string bomb = t::Gzip(t::MakeTar({File("zeros", std::string(16 << 20, '\0'))}), 9);
  // The compressed bomb stays under 64 KiB, so the archive's own size says nothing about what it
  // unpacks to.
  ASSERT_LT(bomb.size(), 64u << 10);
  const std::vector<Row> rows = {
      {"a gzip bomb", bomb, kMiB, "package exceeds the unpacking limit of 1048576 bytes", 0},
      {"the same under a higher limit", bomb, {.max_bytes = 16 << 20, .max_entries = 1}, "", 1},
      {"files adding up", t::MakeTarGz(files(6, 200000)), kMiB, "package exceeds the unpacking limit of 1048576 bytes",
       5},
      {"exactly the byte limit", t::MakeTarGz(files(4, 256 << 10)), kMiB, "", 4},
      {"an old GNU sparse regular file counts at its full size",
       t::MakeTarGz({TarEntry{.name = "s", .data = "end", .gnu = true, .sparseSize = 2ull << 20}}), kMiB,
       "package exceeds the unpacking limit of 1048576 bytes", 0},
      {"a PAX sparse file counts at its full size",
       t::MakeTarGz({TarEntry{.name = "s",
                              .data = "data",
                              .pax = {{"GNU.sparse.map", "5000000,4"}, {"GNU.sparse.size", "5000004"}}}}),
       kMiB, "package exceeds the unpacking limit of 1048576 bytes", 0},
      {"sparse data beyond the declared size",
       t::MakeTarGz({TarEntry{.name = "s",
                              .data = std::string(3000, 'd'),
                              .pax = {{"GNU.sparse.map", "0,3000"}, {"GNU.sparse.size", "10"}}}}),
       kMiB, "read tar archive: entry data beyond its declared size", 1},
      {"a file-count bomb", t::MakeTarGz(files(1000, 0)), kMiB, "package exceeds the unpacking limit of 100 entries",
       100},
      {"exactly the entry limit", t::MakeTarGz(files(100, 0)), kMiB, "", 100},
      {"directories and links count", t::MakeTarGz(dirs_and_links), {.max_bytes = 1 << 20, .max_entries = 2},
       "package exceeds the unpacking limit of 2 entries", 2},
      {"the parents a directory entry makes count", t::MakeTarGz({Dir("a/b/c/")}),
       {.max_bytes = 1 << 20, .max_entries = 2}, "package exceeds the unpacking limit of 2 entries", 1},
      {"parents that are there count once", t::MakeTarGz({Dir("a/"), Dir("a/b/")}),
       {.max_bytes = 1 << 20, .max_entries = 2}, "", 2},
      {"exactly the entry limit with a parent", t::MakeTarGz({Dir("a/b/")}), {.max_bytes = 1 << 20, .max_entries = 2},
       "", 2},
      {"no entries at all", t::MakeTarGz({File("f", "")}), {.max_bytes = 1 << 20, .max_entries = 0},
       "package exceeds the unpacking limit of 0 entries", 0},
  };
  // The directory-count rows show the parent accounting. Dir("a/b/c/") with two entries counts the
  // entry (1) and parent "a" (2), then refuses at "b", leaving one. Dir("a/") then Dir("a/b/")
  // fits in two, because an existing parent is not counted again.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto s = Extract(row.archive, SIZE_MAX, row.limits);
    if (row.error.empty()) {
      EXPECT_TRUE(s) << s.error().Text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), row.error);
    }
    // The listing counts directories and links as well as files. The sparse row leaves one entry
    // because the file is created before its data is rejected.
    EXPECT_EQ(Listing(dest()).size(), row.left);
  }
}

// Nesting is bounded: a directory, file or link whose clean path has more than
// 64 elements is refused before anything of it is made, parents included.
TEST_P(TarGzExtractTest, RefusesNestingDeeperThanSixtyFourLevels) {
  // Every refused row must fail with exactly this text.
  const std::string tooDeep = "package exceeds the unpacking limit of 64 levels";
  // "d/d/.../d" of `levels` elements.
  auto chain = [](int levels) {
    std::string path = "d";
    for (int i = 1; i < levels; ++i) path += "/d";
    return path;
  };
  // Directory entries for every level down to `levels`, so that a file or link
  // below them has its parent.
  auto parents = [&](int levels) {
    std::vector<TarEntry> v;
    for (int i = 1; i <= levels; ++i) v.push_back(Dir(chain(i) + "/"));
    return v;
  };
  auto with = [](std::vector<TarEntry> v, TarEntry last) {
    v.push_back(std::move(last));
    return v;
  };
  struct Row {
    std::string label;
    std::vector<TarEntry> entries;
    std::string deepest;  // the entry's own path, relative to the destination
    bool refused;
  };
  // The lone 65-level directory entry is refused before any parent is made, so not even "d"
  // exists. chain(64) + "/x/../" has 66 elements but cleans to 64, so it is accepted.
  const std::vector<Row> rows = {
      {"a directory at 64 levels", parents(64), chain(64), false},
      {"a directory at 65 levels", parents(65), chain(65), true},
      {"a file at 64 levels", with(parents(63), File(chain(63) + "/f", "x")), chain(63) + "/f", false},
      {"a file at 65 levels", with(parents(64), File(chain(64) + "/f", "x")), chain(64) + "/f", true},
      {"a link at 64 levels", with(parents(63), Symlink(chain(63) + "/l", "f")), chain(63) + "/l", false},
      {"a link at 65 levels", with(parents(64), Symlink(chain(64) + "/l", "f")), chain(64) + "/l", true},
      {"a lone directory entry 65 levels deep", {Dir(chain(65) + "/")}, "d", true},
      {"66 elements that clean to 64", {Dir(chain(64) + "/x/../")}, chain(64), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto s = Extract(row.entries);
    // symlink_status checks the link itself. Its target "f" never exists, so following the link
    // would always report it as absent.
    EXPECT_EQ(fs::exists(fs::symlink_status(dest() / row.deepest)), !row.refused);
    if (!row.refused) {
      EXPECT_TRUE(s) << s.error().Text();
      continue;
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), tooDeep);
  }
}

// Real archives of many tar dialects: each one unpacks, or is refused, exactly as
// listed, and nothing lands outside the destination.
TEST_P(TarGzExtractTest, TarDialects) {
  const std::string d = dest().string();
  const std::string ok = "unpacked";
  // Corpus file name mapped to the expected outcome: "unpacked", or the exact error text. Several
  // fail only because an entry's parent directory is never listed in the archive.
  const std::map<std::string, std::string> want = {
      {"compat_gtar_1.tar.gz", ok},
      {"compat_gtar_2.tar.gz", ok},
      // The rule creates no parent directories.
      {"compat_gzip_1.tar.gz", "open " + d + "/d1/f1: no such file or directory"},
      {"compat_tar_directory_1.tar.gz", ok},
      {"compat_tar_hardlink_1.tar.gz", "open " + d + "/xmcd-3.3.2/docs_d/READMf: no such file or directory"},
      {"read_format_gtar_filename_cp866.tar.gz", ok},
      {"read_format_gtar_filename_eucjp.tar.gz", ok},
      {"read_format_gtar_filename_koi8r.tar.gz", ok},
      {"read_format_gtar_redundant_L.tar.gz",
       "open " + d + "/storage/emulated/0/Android/data/" + std::string(88, 'x') + ": no such file or directory"},
      // Old GNU sparse files ('S').
      {"read_format_gtar_sparse_1_13.tar.gz", "unsupported entry type: 83"},
      {"read_format_gtar_sparse_1_17.tar.gz", "unsupported entry type: 83"},
      {"read_format_gtar_sparse_reuse.tar.gz", "unsupported entry type: 83"},
      // PAX sparse files are regular files ('0').
      {"read_format_gtar_sparse_1_17_posix00.tar.gz", ok},
      {"read_format_gtar_sparse_1_17_posix01.tar.gz", ok},
      {"read_format_gtar_sparse_1_17_posix10.tar.gz", ok},
      {"read_format_gtar_sparse_1_17_posix10_modified.tar.gz", ok},
      {"read_format_gtar_sparse_length.tar.gz", "open " + d + "/dir/GNUSparseFile.0/file1: no such file or directory"},
      // A sparse file declaring 10 GiB.
      {"read_format_gtar_sparse_skip_entry.tar.gz", "package exceeds the unpacking limit of 4294967296 bytes"},
      {"read_format_tar_V_negative_size.tar.gz", ok},
      {"read_format_tar_acl_oob_read.tar.gz", "read tar archive: Damaged tar archive"},
      {"read_format_tar_concatenated.tar.gz", ok},
      {"read_format_tar_empty_filename.tar.gz", "unsafe file name: "},
      {"read_format_tar_empty_pax.tar.gz", ok},
      {"read_format_tar_empty_with_gnulabel.tar.gz", ok},
      {"read_format_tar_filename_koi8r.tar.gz", ok},
      {"read_format_tar_invalid_pax_size.tar.gz", "read tar archive: Tar size attribute is negative"},
      {"read_format_tar_mac_metadata_1.tar.gz", ok},
      {"read_format_tar_pax_g_large.tar.gz", "read tar archive: Special header too large"},
      {"read_format_tar_pax_large_attr.tar.gz", "read tar archive: Special header too large"},
      {"read_format_tar_pax_negative_time.tar.gz", ok},
      {"read_format_tar_pax_sun_holesdata.tar.gz", ok},
      {"read_format_tar_pax_timestamps.tar.gz", ok},
      {"read_format_tar_timestamp_overflow.tar.gz", "open " + d + "/tmp/f.txt: no such file or directory"},
      {"read_format_ustar_filename_cp866.tar.gz", ok},
      {"read_format_ustar_filename_eucjp.tar.gz", ok},
      {"read_format_ustar_filename_koi8r.tar.gz", ok},
  };
  std::map<std::string, std::string> got;
  // Only ".gz" files in the corpus directory are unpacked, each into a fresh destination.
  for (const auto& f : fs::directory_iterator(TAR_CORPUS_DIR)) {
    if (f.path().extension() != ".gz") continue;
    SCOPED_TRACE(f.path().filename().string());
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto s = Extract(ReadFile(f.path()));
    got[f.path().filename().string()] = s ? ok : s.error().Text();
    EXPECT_TRUE(fs::is_empty(outside()));
    // The root must still hold exactly "pkg" and "outside", so nothing landed beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 2);
  }
  // The whole map is compared, so a corpus file with no row in the table also fails the test.
  EXPECT_EQ(got, want);
}

// Root may fill the blocks a file system reserves, so the unpacker itself keeps 5 %
// of the destination's file system free: a small tmpfs in a private mount
// namespace of a child process shows it.
TEST_P(TarGzExtractTest, KeepsFivePercentOfTheFileSystemFree) {
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  struct Row {
    std::string label;
    std::vector<TarEntry> entries;
    std::string error;  // empty when the archive unpacks
    size_t left;        // files in the destination afterwards
  };
  // The message names the destination inside the tmpfs, because TarGzExtract receives that path as
  // dest.
  const std::string full = "package exceeds the free space of " + (small / "pkg").string() +
                           ": less than 5% of its file system would be left";
  // The tmpfs holds 1024 KiB, and about 51 KiB of it must stay free. A 900 KiB file fits and a
  // 1000 KiB file does not. Three 330 KiB files admit two, since the third would bring the total
  // to 990 KiB.
  const std::vector<Row> rows = {
      {"a file that leaves enough", {File("a", std::string(900 << 10, 'a'))}, "", 1},
      {"a file that would not", {File("a", std::string(1000 << 10, 'a'))}, full, 0},
      {"files adding up",
       {File("a", std::string(330 << 10, 'a')), File("b", std::string(330 << 10, 'b')),
        File("c", std::string(330 << 10, 'c'))},
       full, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    std::string archive = t::MakeTarGz(row.entries);
    // The mount happens in a child process, so the new mount namespace and the tmpfs never reach
    // the test process. The child reports its outcome as a string.
    std::string result = testing::RunInChild([&]() -> std::string {
      if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
      // Making "/" recursively private stops the tmpfs mount from propagating back into the
      // parent's namespace.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("small", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
        return std::string("skip: mount: ") + std::strerror(errno);
      }
      fs::create_directories(small / "pkg");
      StringReader src(archive);
      orvane::sys::Fd dir = testing::OpenDir(small / "pkg");
      auto s = TarGzExtract(src, dir.get(), (small / "pkg").string(), kRoomy,
                            ExtractOptions{.forceDescriptorWalk = GetParam()});
      std::string out = s ? "" : s.error().Text();
      // Error text (empty on success), a bar, then the number of entries left in the destination.
      return out + "|" + std::to_string(std::distance(fs::directory_iterator(small / "pkg"), fs::directory_iterator()));
    });
    // Without permission to unshare or mount, the test is skipped rather than failed.
    if (result.starts_with("skip: ")) GTEST_SKIP() << result;
    EXPECT_EQ(result, row.error + "|" + std::to_string(row.left));
  }
  // The tmpfs lived in the child's namespace only.
  EXPECT_TRUE(fs::is_empty(small));
}

TEST_P(TarGzExtractTest, EmptyNameIsUnsafe) {
  auto s = Extract({File("", "x")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "unsafe file name: ");
}

TEST_P(TarGzExtractTest, CutArchivesFailWithUnexpectedEnd) {
  // Each entry takes a 512-byte header plus 5000 data bytes padded to 5120. The cut at 512 + 5000
  // + 600 = 6112 bytes therefore falls inside the second header, which spans 5632 to 6144.
  std::string tar = t::MakeTar({File("a", std::string(5000, 'a')), File("b", std::string(5000, 'b'))});
  // A complete gzip stream of a cut tar archive, and a cut gzip stream of a whole one.
  for (const std::string& gz : {t::Gzip(tar.substr(0, 512 + 5000 + 600)), t::Gzip(tar).substr(0, 60)}) {
    fs::remove_all(dest());
    fs::create_directories(dest());
    auto s = Extract(gz);
    ASSERT_FALSE(s);
    EXPECT_THAT(s, HasError(IsError(errs::UnexpectedEndOfData())));
  }
}

TEST_P(TarGzExtractTest, RejectsWhatIsNotGzip) {
  // A plain tar without gzip framing fails at the gzip header, before any tar parsing.
  auto s = Extract(t::MakeTar({File("a", "x")}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "gzip: invalid header");
}

TEST_P(TarGzExtractTest, RejectsACorruptArchiveHeader) {
  std::string tar = t::MakeTar({File("a", "x")});
  // Bytes 148 to 155 of a tar header hold its checksum. Flipping bits there must fail as a damaged
  // archive, not as a cut one.
  tar[150] ^= 0x5a;  // inside the header checksum
  auto s = Extract(t::Gzip(tar));
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(Not(IsError(errs::UnexpectedEndOfData()))));
}

// Names the two runs after the path-resolution method each one exercises.
INSTANTIATE_TEST_SUITE_P(Resolution, TarGzExtractTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "DescriptorWalk" : "Openat2"; });

}  // namespace
}  // namespace tarn::archive
