/*
 * Tests the sweep of leftover package directories in a scratch temporary directory under dir_. The
 * helpers build entries with exact modes. Sweep runs removeStalePackageDirs with standard error
 * captured. Each test then checks which entries remain, that nothing reached through a link was
 * touched, and what the log holds. The cases that need root, to hand entries to another uid or to
 * mount, run only under root or are skipped.
 */
#include "cmd/runtarn/stale_packages.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "cmd/runtarn/entry_testing.h"
#include "internal/pkg/futil/futil_testing.h"
#include "orvane-common/sys/sys.h"

namespace runtarn {
namespace {

namespace fs = std::filesystem;

class StalePackages : public testing::LauncherTest {
 protected:
  // Tmp() is the temporary directory itself and Tmp("tarn1") an entry in it.
  std::string Tmp(const std::string& name = "") const { return dir_.Join(name.empty() ? "tmp" : "tmp/" + name); }
  // The mode is set after creation, so the umask cannot change the exact 0700 check the sweep
  // applies.
  void Dir(const std::string& name, fs::perms mode) {
    fs::create_directories(Tmp(name));
    fs::permissions(Tmp(name), mode);
  }
  void File(const std::string& path, const std::string& content) { std::ofstream(path) << content; }
  // symlink_status counts a link as present even when its target is gone, and never follows it.
  bool Has(const std::string& path) const { return fs::exists(fs::symlink_status(path)); }

  // Runs the sweep and gives what it wrote on standard error.
  std::string Sweep(const std::string& tempDir) {
    ::testing::internal::CaptureStderr();
    removeStalePackageDirs(logger_, tempDir);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(StalePackages, RemovesOnlyOurOwnPackageDirectories) {
  fs::create_directories(dir_.Join("outside"));
  File(dir_.Join("outside/keep"), "keep");

  Dir("tarn1", fs::perms::owner_all);  // a killed install: partly unpacked
  fs::create_directories(Tmp("tarn1/helpers"));
  File(Tmp("tarn1/helpers/install"), std::string(50000, 'x'));
  // A link inside a swept directory must be removed as a link: the "outside/keep" check below
  // proves its target survives.
  fs::create_directory_symlink(dir_.Join("outside"), Tmp("tarn1/link"));
  Dir("tarn22", fs::perms::owner_all);

  Dir("tarn3", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);  // not mode 0700
  // Names the name rule rejects: letters after the prefix, the bare prefix, a trailing letter, and
  // the prefix not at the start.
  Dir("tarnx", fs::perms::owner_all);
  Dir("tarn", fs::perms::owner_all);
  Dir("tarn7a", fs::perms::owner_all);
  Dir("xtarn7", fs::perms::owner_all);
  // Right name and mode, but a regular file, so it is kept.
  File(Tmp("tarn42"), "a file");
  fs::permissions(Tmp("tarn42"), fs::perms::owner_all);
  // A link to a directory is looked at without being followed, so it is kept as well.
  fs::create_directory_symlink(dir_.Join("outside"), Tmp("tarn5"));
  const bool root = ::geteuid() == 0;
  // Only root can hand a directory to another uid, so that owner case runs only then.
  if (root) {
    Dir("tarn6", fs::perms::owner_all);
    ASSERT_EQ(::chown(Tmp("tarn6").c_str(), 65534, 65534), 0);
  }

  EXPECT_EQ(Sweep(Tmp()), "");
  EXPECT_FALSE(Has(Tmp("tarn1")));
  EXPECT_FALSE(Has(Tmp("tarn22")));
  for (const char* kept : {"tarn3", "tarnx", "tarn", "tarn7a", "xtarn7", "tarn42", "tarn5"}) {
    EXPECT_TRUE(Has(Tmp(kept))) << kept;
  }
  if (root) {
    EXPECT_TRUE(Has(Tmp("tarn6"))) << "another user's";
  }
  EXPECT_TRUE(fs::exists(dir_.Join("outside/keep")));

  const std::string log = logText();
  EXPECT_NE(log.find("level=DEBUG msg=\"removed stale package directory\" dir=" + Tmp("tarn1") + " bytes="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("level=DEBUG msg=\"removed stale package directory\" dir=" + Tmp("tarn22") + " bytes="),
            std::string::npos);
  // count=2 is tarn1 and tarn22. The byte total is then parsed up to the end of the line.
  const std::string summary = "level=INFO msg=\"removed stale package directories\" count=2 bytes=";
  const size_t at = log.find(summary);
  ASSERT_NE(at, std::string::npos) << log;
  uint64_t bytes = 0;
  const char* digits = log.data() + at + summary.size();
  const auto [end, ec] = std::from_chars(digits, log.data() + log.size(), bytes);
  ASSERT_EQ(ec, std::errc()) << log;
  EXPECT_EQ(*end, '\n') << log;
  // The sweep counted at least the 50000 bytes of the install file in tarn1.
  EXPECT_GE(bytes, 50000u);
  // No entry kept above may have caused a warning: the quiet first look skips them without one.
  EXPECT_EQ(log.find("WARN"), std::string::npos);
}

// No removals and no bytes means no summary line. A missing path and a path that is a plain file
// are both left without a word.
TEST_F(StalePackages, NothingToRemoveWritesNothing) {
  Dir("tarnx", fs::perms::owner_all);
  EXPECT_EQ(Sweep(Tmp()), "");
  EXPECT_EQ(Sweep(dir_.Join("missing")), "");
  File(dir_.Join("plain"), "not a directory");
  EXPECT_EQ(Sweep(dir_.Join("plain")), "");
  EXPECT_EQ(logText(), "");
}

TEST_F(StalePackages, AFailureIsAWarningAndTheRestGoesOn) {
  // A file system mounted inside: the directory cannot go whole.
  Dir("tarn8", fs::perms::owner_all);
  fs::create_directories(Tmp("tarn8/d/mnt"));
  Dir("tarn9", fs::perms::owner_all);
  bool checked = false;
  // The mount is made inside a private mount namespace. InPrivateMounts returns false when it
  // cannot enter one, and then the test is skipped.
  const bool entered = tarn::futil::testing::InPrivateMounts([&] {
    ASSERT_EQ(::mount("tmpfs", Tmp("tarn8/d/mnt").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    EXPECT_EQ(Sweep(Tmp()), "Warning: couldn't remove stale package directory\n");
    checked = true;
  });
  if (!entered) GTEST_SKIP() << "needs a private mount namespace (root)";
  ASSERT_TRUE(checked);
  // The failed removal left the mount point's directory in place.
  EXPECT_TRUE(Has(Tmp("tarn8/d/mnt")));
  EXPECT_FALSE(Has(Tmp("tarn9")));
  const std::string log = logText();
  EXPECT_NE(log.find("level=WARN msg=\"couldn't remove stale package directory\" error=\"remove " +
                     Tmp("tarn8/d/mnt") + ": another file system is mounted there\""),
            std::string::npos)
      << log;
  // The warning names the top directory being swept, while its error names the mount point that
  // stopped it.
  EXPECT_NE(log.find(" dir=" + Tmp("tarn8") + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"removed stale package directories\" count=1 "), std::string::npos) << log;
}

// However deep a killed launcher's directory goes, it goes whole.
TEST_F(StalePackages, RemovesADirectoryOfAnyDepth) {
  Dir("tarn8", fs::perms::owner_all);
  // Each level is made relative to the previous descriptor, so no path ever has to be spelled out
  // in full.
  orvane::sys::Fd dir(::open(Tmp("tarn8").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Through descriptors: the path soon passes PATH_MAX. The end-to-end test goes
  // 10 000 levels deep on a tmpfs; on a disk, removal costs milliseconds a level.
  for (int level = 0; level < 1000 && dir.valid(); ++level) {
    ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << std::strerror(errno);
    dir = orvane::sys::Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  ASSERT_TRUE(dir.valid()) << std::strerror(errno);

  EXPECT_EQ(Sweep(Tmp()), "");
  EXPECT_FALSE(Has(Tmp("tarn8")));
  EXPECT_NE(logText().find("level=INFO msg=\"removed stale package directories\" count=1 bytes="), std::string::npos)
      << logText();
}

// The temporary directory is reached as every directory root writes in is: a
// link that another user owns on the way is not followed.
TEST_F(StalePackages, SweepsNothingThroughAnotherUsersLink) {
  // A link owned by another uid on the way to the temporary directory makes resolving fail. The
  // sweep through it removes nothing and logs nothing, while the direct path removes tarn1.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  Dir("tarn1", fs::perms::owner_all);
  fs::create_directory_symlink(Tmp(), dir_.Join("via"));
  ASSERT_EQ(::lchown(dir_.Join("via").c_str(), 65534, 65534), 0);

  EXPECT_EQ(Sweep(dir_.Join("via")), "");
  EXPECT_TRUE(Has(Tmp("tarn1")));
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(Sweep(Tmp()), "");
  EXPECT_FALSE(Has(Tmp("tarn1")));
}

}  // namespace
}  // namespace runtarn
