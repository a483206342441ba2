// A launcher killed outright in the middle of an installation leaves its
// package directory in /tmp; the next start removes such directories, and only
// those, without following what others planted in them. The real runtarn in a
// sandbox, served by a real HTTPS download host on the sandbox's loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/pkg/archive/testing/tarball.h"
#include "internal/pkg/crypto/testing/keys.h"
#include "internal/pkg/services/selfupdate/testing/package.h"
#include "orvane-common/sys/sys.h"
#include "tests/e2e/download_host.h"
#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;
namespace tar = tarn::archive::testing;
namespace keys = tarn::crypto::testing;
using namespace std::chrono_literals;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The first file of the package; once it is whole on disk the launcher is
// mid-unpack, held there by a download that stalls in the second file.
constexpr size_t kFirstSize = 256 * 1024;

class StalePackagesTest : public E2ETest {
 protected:
  // Runs a program in the sandbox as root and expects it to succeed.
  void Run(std::vector<std::string> argv) {
    RunResult r = sb().Spawn(argv, {}).Wait(10s);
    ASSERT_EQ(r.exitCode, 0) << argv[0] << ": " << r.stderrText;
  }
  // Serves the build's download host on the sandbox's loopback, with a package
  // whose download stalls in its second file.
  void ServeAStallingPackage() {
    const std::string archive = tar::MakeTarGz({
        tar::Dir("helpers/"),
        tar::File("helpers/install", "#!/bin/sh\nexit 0\n", 0755),
        tar::Dir("data/"),
        tar::File("data/first", keys::RandomBytes(kFirstSize)),
        tar::File("data/second", keys::RandomBytes(4 << 20)),
    });
    const std::string name = "tarn-9.9.9.tar.gz";
    server_ = ServeDownloadHost(
        sb(), {
                  {pkg::StagePath("current.json"), {.body = pkg::IndexJSON(name, "9.9.9")}},
                  // Never checked: the launcher dies before the package's end.
                  {pkg::StagePath(name + ".sig"), {.body = std::string(512, '\0')}},
                  {pkg::StagePath(name), {.body = archive, .stallAfter = kFirstSize + 256 * 1024}},
              });
    ASSERT_NE(server_, nullptr);
  }

  // Starts a launcher that installs, and kills it with SIGKILL once it has
  // unpacked the first file into a package directory; gives that directory.
  std::string KillMidUnpack() {
    const std::set<std::string> before = PackageDirs();
    std::string dir;
    Process p = sb().Start({});
    const bool unpacking = p.WaitUntil(
        [&] {
          for (const std::string& name : PackageDirs()) {
            std::error_code ec;
            if (!before.contains(name) &&
                fs::file_size(sb().HostPath("/tmp/" + name + "/data/first"), ec) == kFirstSize) {
              dir = name;
              return true;
            }
          }
          return false;
        },
        30s);
    EXPECT_TRUE(unpacking) << Log();
    EXPECT_TRUE(p.Signal(SIGKILL));
    RunResult r = p.Wait(10s);
    EXPECT_EQ(r.termSignal, SIGKILL);
    return dir;
  }

  std::unique_ptr<pkg::HTTPSServer> server_;
};

TEST_F(StalePackagesTest, TheNextStartRemovesWhatKilledLaunchersLeft) {
  ServeAStallingPackage();
  if (HasFatalFailure()) return;
  const std::string first = KillMidUnpack();
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(PackageDirs(), std::set<std::string>{first}) << "the kill left it behind";
  auto st = sb().Lstat("/tmp/" + first);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mode & 07777, 0700u);

  // The next launcher removes it before it installs, and is killed the same way.
  const std::string second = KillMidUnpack();
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(PackageDirs(), std::set<std::string>{second});

  // The next start finds the daemon installed and needs no package.
  ASSERT_TRUE(InstallDaemon(FakeDaemon(NoteHowStarted())));
  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));
  EXPECT_EQ(PackageDirs(), std::set<std::string>{});
  const std::string log = Log();
  for (const std::string& name : {first, second}) {
    EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"removed stale package directory\" dir=/tmp/" + name + " bytes="));
  }
  const std::regex summary("level=INFO msg=\"removed stale package directories\" count=([0-9]+) bytes=([0-9]+)\n");
  int summaries = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), summary); it != std::sregex_iterator(); ++it) {
    ++summaries;
    EXPECT_EQ((*it)[1], "1");
    EXPECT_GE(std::stoull((*it)[2]), kFirstSize) << "the whole first file at least";
  }
  EXPECT_EQ(summaries, 2) << log;
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrText, "");
}

TEST_F(StalePackagesTest, LeavesEverythingElseAndWhatLinksAndMountsLeadTo) {
  ASSERT_TRUE(InstallDaemon(FakeDaemon(NoteHowStarted())));
  const uid_t nobody = Nobody().uid;
  // Another user's directory of the same name and mode.
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn123", 0700));
  ASSERT_TRUE(sb().WriteFile("/tmp/tarn123/theirs", "theirs"));
  ASSERT_TRUE(sb().Chown("/tmp/tarn123/theirs", nobody, Nobody().gid));
  ASSERT_TRUE(sb().Chown("/tmp/tarn123", nobody, Nobody().gid));
  // A symbolic link of the name to a directory holding a file.
  ASSERT_TRUE(sb().MakeDir("/tmp/linked", 0700));
  ASSERT_TRUE(sb().WriteFile("/tmp/linked/keep", "keep"));
  ASSERT_TRUE(sb().Symlink("/tmp/linked", "/tmp/tarn124"));
  // Names that are not a package directory's.
  ASSERT_TRUE(sb().MakeDir("/tmp/tarnx", 0700));
  ASSERT_TRUE(sb().WriteFile("/tmp/tarnx/keep", "keep"));
  ASSERT_TRUE(sb().WriteFile("/tmp/tarn42", "a file", 0700));
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn43", 0755));
  // A stale directory of ours with a link out and two mounts in it: a bind mount
  // of an outside directory (same file system) and a file system of its own.
  ASSERT_TRUE(sb().WriteFile("/tmp/outside-a/a", "a"));
  ASSERT_TRUE(sb().WriteFile("/tmp/outside-b/b", "b"));
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn7", 0700));
  ASSERT_TRUE(sb().Symlink("/tmp/outside-a", "/tmp/tarn7/link"));
  ASSERT_TRUE(sb().WriteFile("/tmp/tarn7/partial", std::string(100000, 'p')));
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn7/bound", 0755));
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn7/own-fs", 0755));
  Run({"/bin/mount", "--bind", "/tmp/outside-b", "/tmp/tarn7/bound"});
  Run({"/bin/mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", "/tmp/tarn7/own-fs"});
  ASSERT_TRUE(sb().WriteFile("/tmp/tarn7/own-fs/c", "c"));
  // A plain stale directory of ours.
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn8", 0700));
  ASSERT_TRUE(sb().WriteFile("/tmp/tarn8/helpers/install", "#!/bin/sh\n", 0755));
  if (HasFatalFailure()) return;

  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));

  EXPECT_EQ(sb().ReadFile("/tmp/tarn123/theirs"), "theirs");
  EXPECT_EQ(sb().Lstat("/tmp/tarn123")->st_uid, nobody);
  EXPECT_TRUE(S_ISLNK(sb().Lstat("/tmp/tarn124")->st_mode));
  EXPECT_EQ(sb().ReadFile("/tmp/linked/keep"), "keep");
  EXPECT_EQ(sb().ReadFile("/tmp/tarnx/keep"), "keep");
  EXPECT_EQ(sb().ReadFile("/tmp/tarn42"), "a file");
  EXPECT_TRUE(sb().Exists("/tmp/tarn43"));

  EXPECT_EQ(sb().ReadFile("/tmp/outside-a/a"), "a");
  EXPECT_EQ(sb().ReadFile("/tmp/outside-b/b"), "b");
  EXPECT_EQ(sb().ReadFile("/tmp/tarn7/bound/b"), "b");
  EXPECT_EQ(sb().ReadFile("/tmp/tarn7/own-fs/c"), "c");
  EXPECT_FALSE(sb().Exists("/tmp/tarn7/partial")) << "what is ours is removed";
  EXPECT_FALSE(sb().Lstat("/tmp/tarn7/link").has_value());
  EXPECT_FALSE(sb().Exists("/tmp/tarn8"));

  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"removed stale package directory\" dir=/tmp/tarn8 bytes="));
  EXPECT_THAT(log, ContainsRegex("level=WARN msg=\"couldn't remove stale package directory\" error=\"remove "
                                 "/tmp/tarn7/(bound|own-fs): another file system is mounted there\" dir=/tmp/tarn7\n"));
  EXPECT_THAT(log, ContainsRegex("level=INFO msg=\"removed stale package directories\" count=1 bytes=[0-9]+\n"));
  for (const char* kept : {"tarn123", "tarn124", "tarnx", "tarn42", "tarn43"}) {
    EXPECT_THAT(log, Not(HasSubstr("/tmp/" + std::string(kept)))) << "nothing is said about " << kept;
  }
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0) << "a failure to remove is not fatal";
  EXPECT_EQ(r.stderrText, "Warning: couldn't remove stale package directory\n");
}

TEST_F(StalePackagesTest, ALauncherRefusedAsASecondInstanceRemovesNothing) {
  ASSERT_TRUE(InstallDaemon(FakeDaemon(NoteHowStarted())));
  Process first = sb().Start({});
  ASSERT_TRUE(first.WaitForFileText(kDaemonStarted, "version=", 30s));
  // Left now, as an installation of the running launcher would have it.
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn99", 0700));
  ASSERT_TRUE(sb().WriteFile("/tmp/tarn99/helpers/install", "#!/bin/sh\n", 0755));

  RunResult second = sb().Run({});
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_EQ(sb().ReadFile("/tmp/tarn99/helpers/install"), "#!/bin/sh\n");
  EXPECT_THAT(Log(), Not(HasSubstr("stale package")));

  EXPECT_TRUE(first.Signal(SIGTERM));
  EXPECT_EQ(first.Wait(30s).exitCode, 0);
}

// What a previous run left, 10 000 levels deep, is removed whole by the next start.
TEST_F(StalePackagesTest, RemovesAStaleDirectoryOfAnyDepth) {
  ASSERT_TRUE(InstallDaemon(FakeDaemon(NoteHowStarted())));
  ASSERT_TRUE(sb().MakeDir("/tmp/tarn77", 0700));
  {
    // Made through descriptors: the path soon passes PATH_MAX.
    orvane::sys::Fd dir(::open(sb().HostPath("/tmp/tarn77").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < 10000 && dir.valid(); ++level) {
      ASSERT_EQ(::mkdirat(dir.get(), "d", 0755), 0) << std::strerror(errno);
      dir = orvane::sys::Fd(::openat(dir.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(dir.valid()) << std::strerror(errno);
    orvane::sys::Fd file(::openat(dir.get(), "partial", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(orvane::sys::WriteAll(file.get(), std::string(100000, 'p')).has_value());
  }

  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForFileText(kDaemonStarted, "version=", 30s));
  EXPECT_EQ(PackageDirs(), std::set<std::string>{});
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"removed stale package directory\" dir=/tmp/tarn77 bytes="));
  EXPECT_THAT(log, Not(HasSubstr("WARN")));
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrText, "");
}

// An archive without a valid signature that nests 300 directories deep, with a
// large file of zeros at the bottom: 64 MiB that compress to less than 1 MiB,
// which would stay on disk after each attempt if removal gave up at some depth.
// Unpacking stops at the depth limit and the failed attempt leaves nothing behind.
TEST_F(StalePackagesTest, ADeeplyNestedUnsignedArchiveLeavesNothingBehind) {
  std::vector<tar::TarEntry> entries;
  std::string path;
  for (int level = 0; level < 300; ++level) {
    path += "d/";
    entries.push_back(tar::Dir(path));
  }
  entries.push_back(tar::File(path + "zeros", std::string(64 << 20, '\0')));
  const std::string archive = tar::Gzip(tar::MakeTar(entries), 9);
  ASSERT_LT(archive.size(), 1u << 20);
  const std::string name = "tarn-9.9.9.tar.gz";
  server_ = ServeDownloadHost(sb(), {
                                        {pkg::StagePath("current.json"), {.body = pkg::IndexJSON(name, "9.9.9")}},
                                        {pkg::StagePath(name + ".sig"), {.body = std::string(512, '\0')}},
                                        {pkg::StagePath(name), {.body = archive}},
                                    });
  ASSERT_NE(server_, nullptr);

  Process p = sb().Start({});
  ASSERT_TRUE(p.WaitForLog("taking a break", 60s)) << Log();
  EXPECT_EQ(PackageDirs(), std::set<std::string>{});
  const std::string log = Log();
  EXPECT_THAT(log, ContainsRegex("level=ERROR msg=\"unpacking package failed\" .*error=\"package exceeds the "
                                 "unpacking limit of 64 levels\"\n"));
  EXPECT_THAT(log, Not(HasSubstr("starting installation")));
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1) << "stopped before a daemon was installed";
}

}  // namespace
}  // namespace tarn::testing
