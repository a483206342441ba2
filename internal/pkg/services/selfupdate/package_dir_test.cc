#include "internal/pkg/services/selfupdate/package_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/sys/dirfile.h"

namespace tarn::services::selfupdate {
namespace {

namespace fs = std::filesystem;
using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

std::optional<uid_t> NobodyUid() {
  const passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return std::nullopt;
  return pw->pw_uid;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

class PackageDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = ::testing::TempDir() + "package_dir_test.XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    base_ = t;
    fs::permissions(base_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(base_); }

  // A fresh directory of `mode` in the test's directory.
  fs::path MakeDir(const std::string& name, mode_t mode) {
    fs::path p = base_ / name;
    EXPECT_TRUE(fs::create_directory(p));
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p;
  }
  void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  fs::path base_;
};

// The temporary directory is taken only when no other user can rename or replace
// what root makes in it: it belongs to root (or to whoever runs runtarn) and is
// writable by no one else unless the sticky bit is set. A refused one gets
// nothing made in it.
TEST_F(PackageDirTest, RefusesATemporaryDirectoryOthersCouldReplaceNamesIn) {
  const bool root = ::geteuid() == 0;
  const std::optional<uid_t> nobody = NobodyUid();
  struct Case {
    std::string label;
    std::function<fs::path()> make;  // the path to use; empty when this row cannot run here
    std::string why;                  // empty: accepted
  };
  auto owned_by_nobody = [&](const std::string& name) -> fs::path {
    if (!root || !nobody) return {};
    fs::path p = MakeDir(name, 0755);
    EXPECT_EQ(::chown(p.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
    return p;
  };
  auto link_to = [&](const std::string& name, const fs::path& target, std::optional<uid_t> owner) -> fs::path {
    if (target.empty()) return {};
    fs::path link = base_ / name;
    fs::create_directory_symlink(target, link);
    if (owner) {
      EXPECT_EQ(::lchown(link.c_str(), *owner, static_cast<gid_t>(-1)), 0);
    }
    return link;
  };
  const std::vector<Case> cases = {
      {"0755", [&] { return MakeDir("plain", 0755); }, ""},
      {"1777", [&] { return MakeDir("sticky", 01777); }, ""},
      {"1770", [&] { return MakeDir("sticky-group", 01770); }, ""},
      {"0777", [&] { return MakeDir("open", 0777); }, "writable by others without the sticky bit"},
      {"0775", [&] { return MakeDir("group", 0775); }, "writable by its group without the sticky bit"},
      {"0757", [&] { return MakeDir("others", 0757); }, "writable by others without the sticky bit"},
      {"owned by nobody", [&] { return owned_by_nobody("theirs"); },
       nobody ? "owned by uid " + std::to_string(*nobody) + ", not by root" : ""},
      {"our link to a directory of nobody's", [&] { return link_to("ours", owned_by_nobody("theirs2"), {}); },
       nobody ? "owned by uid " + std::to_string(*nobody) + ", not by root" : ""},
      // Refused while the path is resolved: the link is not followed at all.
      {"nobody's link to a good directory",
       [&] { return root && nobody ? link_to("their-link", MakeDir("good", 0755), nobody) : fs::path(); },
       "link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = c.make();
    if (dir.empty()) {
      std::cout << "skipped (needs root and the user nobody): " << c.label << "\n";
      continue;
    }
    auto made = PackageDir::Create(dir);
    if (c.why.empty()) {
      ASSERT_TRUE(made) << made.error().Text();
      EXPECT_EQ(fs::path(made->path()).parent_path(), dir);
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_THAT(made, HasError(IsError(orvane::sys::ErrRefused())));
    if (c.why != "link") {
      EXPECT_EQ(made.error().Text(), "open " + dir.string() + ": refused: " + c.why);
    }
    EXPECT_THAT(made.error().Text(), ::testing::HasSubstr(dir.string()));
    EXPECT_THAT(Names(fs::canonical(dir)), IsEmpty()) << "nothing is made in a refused directory";
  }
}

TEST_F(PackageDirTest, AMissingTemporaryDirectoryIsNotCreated) {
  auto made = PackageDir::Create((base_ / "missing").string());
  ASSERT_FALSE(made);
  EXPECT_THAT(made, HasError(IsNotExistError()));
  EXPECT_FALSE(fs::exists(base_ / "missing"));
}

// A new private directory, reached through its descriptor, removed with all it
// holds (never following the links in it) when the value goes, kept once released.
TEST_F(PackageDirTest, LivesFromCreationToRemoval) {
  const fs::path temp = MakeDir("tmp", 01777);
  const fs::path outside = MakeDir("outside", 0755);
  WriteFile(outside / "keep", "keep");
  std::string path;
  {
    auto made = PackageDir::Create(temp);
    ASSERT_TRUE(made) << made.error().Text();
    path = made->path();
    EXPECT_EQ(fs::path(path).parent_path(), temp);
    EXPECT_THAT(fs::path(path).filename().string(), MatchesRegex("tarn[0-9]+"));
    struct stat byName{}, byFd{};
    ASSERT_EQ(::lstat(path.c_str(), &byName), 0);
    ASSERT_EQ(::fstat(made->fd(), &byFd), 0);
    EXPECT_EQ(byName.st_ino, byFd.st_ino);
    EXPECT_EQ(byName.st_mode & 07777, 0700u);
    EXPECT_EQ(byName.st_uid, ::geteuid());
    // What a package holds: nested directories, files, links out of it.
    fs::create_directories(path + "/helpers/deep/er");
    WriteFile(path + "/helpers/deep/er/f", "x");
    fs::create_directory_symlink(outside, path + "/out");
    fs::create_symlink(outside / "keep", path + "/helpers/keep");
    PackageDir moved = std::move(*made);
    EXPECT_EQ(moved.path(), path);
  }
  EXPECT_THAT(Names(temp), IsEmpty());
  EXPECT_THAT(Names(outside), ::testing::ElementsAre("keep"));

  auto kept = PackageDir::Create(temp);
  ASSERT_TRUE(kept) << kept.error().Text();
  path = kept->path();
  kept->Release();
  kept = orvane::errs::Fail(orvane::errs::Error::New("dropped"));
  EXPECT_TRUE(fs::is_directory(path)) << "a released directory stays";
}

// Removal goes through the descriptor: whatever was put at the name meanwhile is
// not emptied, and the directory that was made is, wherever it went.
TEST_F(PackageDirTest, RemovalEmptiesTheDirectoryItMadeNotWhatHoldsTheName) {
  const fs::path temp = MakeDir("tmp", 0755);
  auto made = PackageDir::Create(temp);
  ASSERT_TRUE(made) << made.error().Text();
  const fs::path path = made->path(), aside = base_ / "aside";
  WriteFile(path / "ours", "ours");
  fs::rename(path, aside);
  fs::create_directory(path);
  WriteFile(path / "theirs", "theirs");
  made = orvane::errs::Fail(orvane::errs::Error::New("dropped"));
  EXPECT_THAT(Names(path), ::testing::ElementsAre("theirs"));
  EXPECT_THAT(Names(aside), IsEmpty());
}

}  // namespace
}  // namespace tarn::services::selfupdate
