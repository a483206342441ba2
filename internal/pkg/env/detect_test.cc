/*
 * Tests platform detection against marker layouts built in a scratch directory that stands in for
 * the root. Each case rebuilds the scratch root, resets the global environment to the default,
 * lays out its markers and runs DetectPlatform. It then checks the chosen platform or the error
 * text. Further tests read the server-type file directly and call the two server-platform
 * detectors on their own.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/pkg/env/detect.h"
#include "internal/pkg/env/env.h"
#include "internal/pkg/env/nerida/nerida.h"
#include "internal/pkg/env/nerion/nerion.h"
#include "internal/pkg/env/platforms.h"

namespace tarn::env {
namespace {

namespace fs = std::filesystem;

// The generic environment that every detection starts from, since the environment installed by
// SetEnv otherwise carries over between cases.
const DefaultEnvironment kDefault;

// One marker under the scratch root.
struct Marker {
  // Besides plain directories and files, the kinds cover a link to a file or a directory, a link
  // to a missing target, and a link that points at itself.
  enum Kind { kDir, kFile, kLinkToFile, kLinkToDir, kDanglingLink, kLinkLoop };
  std::string path;
  Kind kind = kFile;
  std::string content;
};

Marker dir(std::string p) { return {std::move(p), Marker::kDir, {}}; }
Marker file(std::string p, std::string content = {}) { return {std::move(p), Marker::kFile, std::move(content)}; }
Marker link(std::string p, Marker::Kind kind) { return {std::move(p), kind, {}}; }
Marker serverType(std::string content) { return file("/etc/nx/servertype", std::move(content)); }

// A fresh scratch root per test standing in for "/", so detection never looks at
// the real host's markers.
class Detection : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "env-detect-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }

  // Drops the leading slash so an absolute marker path lands inside the root: "/etc/hollin"
  // becomes root_/etc/hollin.
  fs::path under(const std::string& p) const { return root_ / fs::path(p).relative_path(); }

  void make(const Marker& m) {
    fs::path p = under(m.path);
    // Parents are created for every kind, so a file marker at "/etc/nx" still sits inside a real
    // etc directory.
    fs::create_directories(p.parent_path());
    std::string name = p.filename().string();
    switch (m.kind) {
      case Marker::kDir:
        fs::create_directories(p);
        break;
      case Marker::kFile:
        std::ofstream(p, std::ios::binary) << m.content;
        break;
      // Relative targets keep the links inside the scratch root.
      case Marker::kLinkToFile:
        // The target is a one-byte file named after the link plus ".target", in the same
        // directory.
        std::ofstream(p.parent_path() / (name + ".target")).put('x');
        fs::create_symlink(name + ".target", p);
        break;
      case Marker::kLinkToDir:
        fs::create_directories(p.parent_path() / (name + ".target"));
        fs::create_symlink(name + ".target", p);
        break;
      case Marker::kDanglingLink:
        // The ".missing" target is never created.
        fs::create_symlink(name + ".missing", p);
        break;
      case Marker::kLinkLoop:
        // A link that names itself, so following it fails with ELOOP.
        fs::create_symlink(name, p);
        break;
    }
  }

  // Resets the slot to the generic host, lays out the markers and detects.
  orvane::errs::Status detect(const std::vector<Marker>& markers) {
    // Resetting first matters because the previous case may have installed another platform.
    SetEnv(kDefault);
    for (const Marker& m : markers) make(m);
    return DetectPlatform(root_.string());
  }

  fs::path root_;
};

struct Case {
  const char* name;
  std::vector<Marker> markers;
  const char* platform;
};

TEST_F(Detection, LastMatchingPlatformWins) {
  const std::string longLine(70 * 1024, 'a');
  // The table expects dravo only when /opt/dravocore is a directory and /home/hollin is absent, a
  // dangling hollin link not counting. /etc/hollin of any kind gives kelmo. Pindo beats kelmo, and
  // ambrel beats pindo. A first server-type line of exactly ombel or ombur gives nerida, and any
  // other gives nerion. 65535 'a' plus a newline is 65536 bytes, exactly kMaxLine, so it still
  // fits.
  const Case cases[] = {
      {"no marker", {}, "default"},
      {"dravo", {dir("/opt/dravocore")}, "dravo"},
      {"dravo through a link", {link("/opt/dravocore", Marker::kLinkToDir)}, "dravo"},
      {"dravo marker is a file", {file("/opt/dravocore")}, "default"},
      {"dravo on a hollin host", {dir("/opt/dravocore"), dir("/home/hollin")}, "default"},
      {"hollin as a file also blocks dravo", {dir("/opt/dravocore"), file("/home/hollin")}, "default"},
      {"dangling hollin does not block dravo",
       {dir("/opt/dravocore"), link("/home/hollin", Marker::kDanglingLink)}, "dravo"},
      {"dravo and hollin host with kelmo", {dir("/opt/dravocore"), dir("/home/hollin"), file("/etc/hollin")},
       "kelmo"},
      {"dravo and kelmo", {dir("/opt/dravocore"), file("/etc/hollin")}, "kelmo"},
      {"kelmo as a directory", {dir("/etc/hollin")}, "kelmo"},
      {"pindo", {dir("/opt/brannock/data")}, "pindo"},
      {"pindo as a file", {file("/opt/brannock/data")}, "pindo"},
      {"solvat", {dir("/opt/harbek/servicetools/quorl")}, "solvat"},
      {"solvat marker is a file", {file("/opt/harbek/servicetools/quorl")}, "default"},
      {"quenta", {file("/etc/lowmark/flags/vexa")}, "quenta"},
      {"ambrel", {file("/etc/ambrelcore")}, "ambrel"},
      {"ambrel through a link", {link("/etc/ambrelcore", Marker::kLinkToFile)}, "ambrel"},
      {"ambrel dangling link", {link("/etc/ambrelcore", Marker::kDanglingLink)}, "default"},
      {"pindo and ambrel", {dir("/opt/brannock/data"), file("/etc/ambrelcore")}, "ambrel"},
      {"kelmo and pindo", {file("/etc/hollin"), dir("/opt/brannock/data")}, "pindo"},
      {"nerida and solvat", {serverType("ombel\n"), dir("/opt/harbek/servicetools/quorl")}, "solvat"},
      {"kelmo and nerion", {file("/etc/hollin"), serverType("gate\n")}, "nerion"},
      {"ombel", {serverType("ombel\n")}, "nerida"},
      {"ombur with CRLF", {serverType("ombur\r\n")}, "nerida"},
      {"ombel without line end", {serverType("ombel")}, "nerida"},
      {"ombel then more lines", {serverType("ombel\nother\n")}, "nerida"},
      {"ombel with trailing blank", {serverType("ombel \n")}, "nerion"},
      {"ombel with leading blank", {serverType(" ombel\n")}, "nerion"},
      {"ombel in capitals", {serverType("OMBEL\n")}, "nerion"},
      {"ombel with two carriage returns", {serverType("ombel\r\r\n")}, "nerion"},
      {"ombel on the second line", {serverType("gate\nombel\n")}, "nerion"},
      {"other word", {serverType("gateway\n")}, "nerion"},
      {"empty first line", {serverType("\nombel\n")}, "nerion"},
      {"first line just fits", {serverType(std::string(65535, 'a') + "\n")}, "nerion"},
      {"first line with CRLF just fits", {serverType(std::string(65534, 'a') + "\r\n")}, "nerion"},
      {"last line without line end just fits", {serverType(std::string(65535, 'a'))}, "nerion"},
      {"servertype dangling link", {link("/etc/nx/servertype", Marker::kDanglingLink)}, "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TearDown then SetUp gives each case an empty scratch root within the one test.
    TearDown();
    SetUp();
    auto s = detect(c.markers);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(Env().Platform(), c.platform);
  }
}

TEST_F(Detection, ServerTypeWithoutFirstLineStopsStartUp) {
  // Each case has a server-type file with no usable first line, and start-up must fail with the
  // same message whatever other markers are present. 65536 'a' plus a newline, or 65535 plus CRLF,
  // is one byte over; 65536 bytes without a line end fill the buffer before the end is seen.
  const Case cases[] = {
      {"empty file", {serverType("")}, nullptr},
      {"70 KB first line", {serverType(std::string(70 * 1024, 'a') + "\n")}, nullptr},
      {"first line one byte too long", {serverType(std::string(65536, 'a') + "\n")}, nullptr},
      {"CRLF line one byte too long", {serverType(std::string(65535, 'a') + "\r\n")}, nullptr},
      {"last line fills the buffer", {serverType(std::string(65536, 'a'))}, nullptr},
      {"servertype is a directory", {dir("/etc/nx/servertype")}, nullptr},
      {"empty file beside other markers", {dir("/opt/dravocore"), serverType(""), file("/etc/ambrelcore")}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto s = detect(c.markers);
    ASSERT_FALSE(s);
    // This message names the host path, without the scratch root.
    EXPECT_EQ(s.error().Text(), "could not read /etc/nx/servertype");
  }
}

TEST_F(Detection, ServerTypeThatCannotBeOpenedStopsStartUpWithTheOpenError) {
  struct OpenCase {
    const char* name;
    Marker marker;
    int err;
    const char* suffix;
  };
  // A regular file at /etc/nx makes the open fail with ENOTDIR, and a self-link at the file fails
  // with ELOOP; neither is a not-exist error, so both stop start-up.
  const OpenCase cases[] = {
      {"parent is a file", file("/etc/nx"), ENOTDIR, ": not a directory"},
      {"link loop", link("/etc/nx/servertype", Marker::kLinkLoop), ELOOP, ": too many levels of symbolic links"},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto s = detect({c.marker});
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Errno(), c.err);
    // Unlike the read failure, the open error carries the full path under the scratch root
    // followed by the errno text.
    EXPECT_EQ(s.error().Text(), "open " + (root_ / "etc/nx/servertype").string() + c.suffix);
  }
}

// nerida treats a file without a first line as "not nerida"; only nerion, which
// claims every other server type, must refuse it.
TEST_F(Detection, OnlyNerionRefusesAServerTypeWithoutFirstLine) {
  // The detectors are called directly, without DetectPlatform, on an empty server-type file.
  SetEnv(kDefault);
  make(serverType(""));
  auto nerida = nerida::Detect(root_.string());
  ASSERT_TRUE(nerida) << nerida.error().Text();
  EXPECT_FALSE(*nerida);
  // nerion's Detect returns a failed result here, not a false answer.
  EXPECT_FALSE(nerion::Detect(root_.string()));
}

TEST_F(Detection, MissingServerTypeIsNeitherServerPlatform) {
  SetEnv(kDefault);
  auto nerida = nerida::Detect(root_.string());
  auto nerion = nerion::Detect(root_.string());
  // Without the file, both detectors succeed and both answer false.
  ASSERT_TRUE(nerida && nerion);
  EXPECT_FALSE(*nerida);
  EXPECT_FALSE(*nerion);
}

TEST(ServerType, FirstLineIsReadOnlyToItsEnd) {
  char tmpl[] = "/tmp/env-servertype-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fs::path root = tmpl;
  fs::create_directories(root / "etc/nx");
  // A CRLF first line followed by a second line: only "ombur" must come back.
  std::ofstream(root / "etc/nx/servertype", std::ios::binary) << "ombur\r\nsecond\r\n";
  auto st = ReadServerType(root.string());
  // Removed before the assertions, so a failed assertion still leaves no scratch directory behind.
  fs::remove_all(root);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(st->exists);
  EXPECT_EQ(st->firstLine, "ombur");
}

}  // namespace
}  // namespace tarn::env
