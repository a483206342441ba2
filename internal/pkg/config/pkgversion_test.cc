#include "internal/pkg/config/pkgversion.h"

#include <unistd.h>

#include <ostream>

#include <gtest/gtest.h>

#include "internal/pkg/config/config_testing.h"
#include "internal/pkg/config/testenv.h"
#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/ioutl/ioutl.h"

namespace tarn::config {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsError;
using ::orvane::errs::testing::IsNotExistError;
using ::testing::Not;

using testing::FakeEnvironment;
using testing::ScopedEnvironment;
using testing::TempDir;

struct VersionCase {
  const char* name;
  std::string content;
  bool ok;
  std::string version;
};

// Keeps test names readable in test listings.
std::ostream& operator<<(std::ostream& os, const VersionCase& c) { return os << c.name; }


class PackageVersionFile : public ::testing::TestWithParam<VersionCase> {};

TEST_P(PackageVersionFile, Reads) {
  TempDir dir;
  auto v = readPackageVersion(dir.Write("package.json", GetParam().content));
  ASSERT_EQ(static_cast<bool>(v), GetParam().ok) << (v ? *v : v.error().Text());
  if (v) {
    EXPECT_EQ(*v, GetParam().version);
  }
}

const std::string kBody = R"({"version":"1.2.3"})";

INSTANTIATE_TEST_SUITE_P(
    Cases, PackageVersionFile,
    ::testing::Values(VersionCase{"plain", R"({"version":"1.2.3","x":1})", true, "1.2.3"},
                      VersionCase{"folded", R"({"Version":"1.2.3"})", true, "1.2.3"},
                      VersionCase{"no_member", "{}", true, ""},
                      VersionCase{"second_object", R"({"version":"1"}{"version":"2"})", false, ""},
                      VersionCase{"empty", "", false, ""},
                      VersionCase{"largest", kBody + std::string((1 << 20) - 1 - kBody.size(), ' '), true, "1.2.3"},
                      VersionCase{"one_mebibyte", kBody + std::string((1 << 20) - kBody.size(), ' '), false, ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(PackageVersionFile, OneMebibyteIsTheLimitError) {
  TempDir dir;
  auto v = readPackageVersion(dir.Write("package.json", std::string(1 << 20, ' ')));
  ASSERT_FALSE(v);
  EXPECT_THAT(v, HasError(IsError(orvane::ioutl::ReadLimitExceeded())));
  EXPECT_EQ(v.error().Text(), "read limit exceeded");
}

TEST(PackageVersionFile, MissingFileIsTellableApart) {
  TempDir dir;
  auto v = readPackageVersion(dir.path() + "/package.json");
  ASSERT_FALSE(v);
  EXPECT_THAT(v, HasError(IsNotExistError()));
  auto malformed = readPackageVersion(dir.Write("package.json", "{"));
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed, HasError(Not(IsNotExistError())));
}

TEST(GetPackageVersion, FirstResultIsKept) {
  TempDir dir;
  FakeEnvironment env(dir.path());
  ScopedEnvironment scoped(env);
  testing::ScopedPackageVersion version;
  std::string path = dir.Write("state/package.json", R"({"version":"4.5.6"})");
  EXPECT_EQ(GetPackageVersion().value(), "4.5.6");
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_EQ(GetPackageVersion().value(), "4.5.6");
  // An error is kept the same way.
  version.Reload();
  EXPECT_THAT(GetPackageVersion(), HasError(IsNotExistError()));
  dir.Write("state/package.json", R"({"version":"4.5.7"})");
  EXPECT_THAT(GetPackageVersion(), HasError(IsNotExistError()));
}

TEST(GetPackageVersion, TheSeamGivesBackTheVersionFromBefore) {
  testing::ScopedPackageVersion outer;
  outer.Set("1.0.0");
  {
    testing::ScopedPackageVersion inner;
    inner.Set(orvane::errs::Fail("broken"));
    EXPECT_EQ(GetPackageVersion().error().Text(), "broken");
  }
  EXPECT_EQ(GetPackageVersion().value(), "1.0.0");
}

}  // namespace
}  // namespace tarn::config
