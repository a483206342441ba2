// The package directory under attack: a process of the user nobody watches the
// temporary directory and, for every tarn* directory root makes there, moves it
// aside and puts a symbolic link to its own directory, or a directory of its own,
// in its place, each holding a helpers/install that would leave a marker if root
// ran it. In a temporary directory nobody may write without the sticky bit,
// runtarn makes nothing at all; in the sticky /tmp, installs of a genuine signed
// package succeed; either way root runs nothing of the attacker's and writes
// nothing into its directories. The launcher is the real one, built with the
// tests' signing key, installing over and over as its loop does when the
// daemon fails; the attacker is this test binary run again inside the sandbox.
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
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
#include "tests/e2e/signed_by_tests.h"

namespace tarn::testing {
namespace {

namespace fs = std::filesystem;
namespace tar = tarn::archive::testing;
namespace keys = tarn::crypto::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The role this binary plays when run again inside a sandbox, and its settings.
constexpr char kRoleVar[] = "PACKAGE_DIR_TEST_ROLE";
constexpr char kWatchVar[] = "PACKAGE_DIR_TEST_WATCH";   // the directory to watch
constexpr char kAttackVar[] = "PACKAGE_DIR_TEST_ATTACK";  // "link" or "copy"

constexpr std::string_view kAttackerHome = "/home/attacker";
// Left by the attacker's helpers/install; only root can write there.
constexpr std::string_view kMarker = "/var/lib/attacker-ran-as-root";
constexpr std::string_view kAttackerInstall = "#!/bin/sh\nid -u > /var/lib/attacker-ran-as-root\n";
// Left by the genuine package's helpers/install, one line per run: what it
// finds through "$0", where it runs and under which name. It then installs the
// package's daemon, which fails at once, so the launcher installs again.
constexpr std::string_view kInstalls = "/var/lib/installs";
constexpr std::string_view kGenuineInstall =
    "#!/bin/sh\nset -eu\nhere=$(cd \"$(dirname \"$0\")/..\" && pwd)\n"
    "echo \"$(cat \"$here/VERSION\") $(pwd) $0\" >> /var/lib/installs\n"
    "mkdir -p /usr/libexec/tarn\n"
    "for name in tarn tarnsuper; do\n"
    "  cp \"$here/daemon\" /usr/libexec/tarn/$name\n  chmod 0755 /usr/libexec/tarn/$name\n"
    "done\n";
constexpr std::string_view kFailingDaemon = "#!/bin/sh\nexit 1\n";

void Say(const std::string& line) { (void)orvane::sys::WriteAll(2, line + "\n"); }

// Puts the attacker's own directory where root's `name` of `dirFd` stood.
std::string Swap(int dirFd, const std::string& name, bool link) {
  if (::renameat(dirFd, name.c_str(), dirFd, (".aside-" + name).c_str()) != 0) {
    return "could not move " + name + ": " + std::strerror(errno);
  }
  if (link) {
    if (::symlinkat(std::string(kAttackerHome).c_str(), dirFd, name.c_str()) != 0) return "symlink failed";
    return "swapped " + name;
  }
  if (::mkdirat(dirFd, name.c_str(), 0755) != 0) return "mkdir failed";
  orvane::sys::Fd dir(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid() || ::mkdirat(dir.get(), "helpers", 0755) != 0) return "mkdir helpers failed";
  orvane::sys::Fd f(::openat(dir.get(), "helpers/install", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
  if (!f.valid() || !orvane::sys::WriteAll(f.get(), kAttackerInstall)) return "copy failed";
  return "swapped " + name;
}

// The attacker: reacts to every new tarn* directory that is not its own.
int Attack() {
  const char* watch = std::getenv(kWatchVar);
  const char* how = std::getenv(kAttackVar);
  if (watch == nullptr || how == nullptr) return 2;
  orvane::sys::Fd dir(::open(watch, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  orvane::sys::Fd in(::inotify_init1(IN_CLOEXEC));
  if (!dir.valid() || !in.valid() || ::inotify_add_watch(in.get(), watch, IN_CREATE | IN_MOVED_TO) < 0) return 3;
  Say("watching");
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 4;
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      p += sizeof(inotify_event) + ev->len;
      const std::string name = ev->len > 0 ? ev->name : "";
      struct stat st{};
      if (!name.starts_with("tarn") || ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode) || st.st_uid == ::getuid()) {
        continue;
      }
      Say(Swap(dir.get(), name, std::string_view(how) == "link"));
    }
  }
}

// Where the attacker's copy of this test binary lies in the sandbox: the build
// tree may be below /tmp, which every sandbox replaces with an empty tmpfs.
constexpr std::string_view kAttackerProgram = "/usr/local/libexec/package-dir-attacker";

class PackageDirAttackTest : public E2ETest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The launcher that trusts the tests' key, where the sandbox runs runtarn.
    ASSERT_TRUE(InstallRuntarnSignedByTests(sb()));
    ASSERT_TRUE(sb().WriteFile(kAttackerProgram, ReadHostFile("/proc/self/exe"), 0755));
    const Credentials nobody = Nobody();
    ASSERT_TRUE(sb().WriteFile(std::string(kAttackerHome) + "/helpers/install", kAttackerInstall, 0755));
    for (std::string_view p : {"", "/helpers", "/helpers/install"}) {
      ASSERT_TRUE(sb().Chown(std::string(kAttackerHome) + std::string(p), nobody.uid, nobody.gid));
    }
  }

  // Starts the attacker on `dir` and waits until it watches.
  Process StartAttacker(const std::string& dir) {
    StartOptions o;
    o.user = Nobody();
    o.env = {{kRoleVar, "attack"}, {kWatchVar, dir}, {kAttackVar, GetParam()}};
    Process attacker = sb().Spawn({std::string(kAttackerProgram)}, o);
    EXPECT_TRUE(attacker.WaitForStderr("watching\n", 20s));
    return attacker;
  }

  // Serves a genuine package, signed with the key the launcher trusts, as the
  // download host.
  void ServeGenuinePackage() {
    const keys::KeyPair signer = TestSigner();
    ASSERT_FALSE(signer.private_pem.empty());
    const std::string archive =
        tar::MakeTarGz({tar::File("VERSION", "9.9.9"), tar::File("daemon", std::string(kFailingDaemon), 0755),
                        tar::Dir("helpers/"), tar::File("helpers/install", std::string(kGenuineInstall), 0755),
                        tar::File("payload", keys::RandomBytes(64 * 1024))});
    server_ = ServeDownloadHost(sb(), pkg::PackageRoutes(pkg::BuildPackage("9.9.9", archive, signer)));
    ASSERT_NE(server_, nullptr);
  }

  // What root left under `dir` (a sandbox path), symbolic links not followed.
  std::vector<std::string> RootOwnedUnder(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sb().HostPath(dir), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      struct stat st{};
      if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) found.push_back(it->path().string());
    }
    return found;
  }

  // Root ran nothing of the attacker's and wrote nothing where the attacker may write.
  void ExpectTheAttackerGotNothing(const std::string& tempDir) {
    EXPECT_FALSE(sb().Exists(kMarker));
    EXPECT_THAT(RootOwnedUnder(std::string(kAttackerHome)), IsEmpty());
    // The attacker's own stand-ins in the temporary directory.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb().HostPath(tempDir), ec)) {
      struct stat st{};
      if (::lstat(e.path().c_str(), &st) == 0 && st.st_uid == Nobody().uid) {
        EXPECT_THAT(RootOwnedUnder(tempDir + "/" + e.path().filename().string()), IsEmpty());
      }
    }
  }

  std::unique_ptr<pkg::HTTPSServer> server_;
};

INSTANTIATE_TEST_SUITE_P(Attack, PackageDirAttackTest, ::testing::Values("link", "copy"),
                         [](const auto& param) { return param.param; });

// A temporary directory that nobody may write and that lacks the sticky bit is
// refused with the reason before anything is made in it, on every pass of the
// launcher's loop, though the package is genuine and would install.
TEST_P(PackageDirAttackTest, AnOpenTemporaryDirectoryIsRefusedAndNothingIsMadeInIt) {
  const std::string shared = "/srv/shared";
  ASSERT_TRUE(sb().MakeDir(shared, 0777));
  ServeGenuinePackage();
  if (HasFatalFailure()) return;
  Process attacker = StartAttacker(shared);

  Process p = sb().Start({}, {.env = {{"TMPDIR", shared}}});
  // Refused, a pause, refused again.
  ASSERT_TRUE(p.WaitForLog(" failures=2", 60s)) << Log();
  const std::string refused =
      "level=ERROR msg=\"could not create temporary directory\" fileName=tarn-9.9.9.tar.gz stage=production "
      "version=9.9.9 error=\"open /srv/shared: refused: writable by others without the sticky bit\"\n";
  const std::vector<std::string> lines = Lines(Log());
  const auto isRefusal = [&](const std::string& line) { return (line + "\n").ends_with(refused); };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), isRefusal), 2) << Log();
  EXPECT_THAT(Log(), Not(HasSubstr("starting installation")));
  EXPECT_FALSE(sb().Exists(kInstalls));
  EXPECT_THAT(attacker.StderrSoFar(), Not(HasSubstr("tarn"))) << "the attacker saw a package directory";
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(sb().HostPath(shared), ec));
  ExpectTheAttackerGotNothing(shared);
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1) << "stopped before a daemon was installed";
}

// In the sticky /tmp the attacker cannot move root's directories: each of the
// launcher's installs of a genuine package (the daemon it installs fails, so
// the launcher installs again) runs the package's own helpers/install, from
// its directory and as "helpers/install", and leaves nothing behind.
TEST_P(PackageDirAttackTest, InstallsInTheStickyTmpRunOnlyThePackage) {
  ServeGenuinePackage();
  if (HasFatalFailure()) return;
  Process attacker = StartAttacker("/tmp");

  constexpr int kRuns = 3;
  Process p = sb().Start({});
  // After the third install its daemon failed: the launcher pauses (5 s, then
  // 10 s between installs).
  ASSERT_TRUE(p.WaitForLog(" failures=" + std::to_string(kRuns), 90s)) << Log();
  EXPECT_TRUE(p.Signal(SIGTERM));
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 1) << "stopped before the daemon was usable\n" << r.stderrText << Log();
  const std::vector<std::string> lines = Lines(sb().ReadFile(kInstalls));
  ASSERT_EQ(lines.size(), size_t{kRuns}) << Log();
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::MatchesRegex("9\\.9\\.9 /tmp/tarn[0-9]+ helpers/install"));
  }
  // It saw root's directories and tried.
  const std::string tried = attacker.StderrSoFar();
  EXPECT_THAT(tried, Not(HasSubstr("swapped")));
  EXPECT_THAT(tried, HasSubstr("could not move tarn"));
  ExpectTheAttackerGotNothing("/tmp");
  EXPECT_EQ(PackageDirs(), std::set<std::string>{});
}

}  // namespace
}  // namespace tarn::testing

int main(int argc, char** argv) {
  const char* role = std::getenv(tarn::testing::kRoleVar);
  if (role != nullptr && std::string_view(role) == "attack") return tarn::testing::Attack();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
