// The public YAML test suite, each stream given to the loader as the override
// document: a malformed stream must stop the load, a well-formed mapping must load.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/pkg/config/app.h"
#include "internal/pkg/config/testenv.h"

namespace tarn::config {
namespace {

namespace fs = std::filesystem;
using testing::FakeEnvironment;
using testing::ScopedEnvironment;
using testing::TempDir;

struct SuiteCase {
  std::string id;  // "2JQS", or "SM9W/01" for a variant
  fs::path dir;
};

std::ostream& operator<<(std::ostream& os, const SuiteCase& c) { return os << c.id; }

std::string TestName(const ::testing::TestParamInfo<SuiteCase>& info) {
  std::string name = info.param.id;
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every case of the committed copy, in id order.
std::vector<SuiteCase> AllCases() {
  std::vector<SuiteCase> out;
  const fs::path root = TARN_YAML_SUITE_DIR;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() != "in.yaml") continue;
    fs::path dir = it->path().parent_path();
    out.push_back({dir.lexically_relative(root).generic_string(), dir});
  }
  std::sort(out.begin(), out.end(), [](const SuiteCase& a, const SuiteCase& b) { return a.id < b.id; });
  return out;
}

bool IsInvalid(const SuiteCase& c) { return fs::exists(c.dir / "error"); }

// A valid stream of exactly one document, and that document a mapping.
bool IsSingleMapping(const SuiteCase& c) {
  if (IsInvalid(c) || !fs::exists(c.dir / "in.json")) return false;
  auto json = nlohmann::json::parse(ReadFile(c.dir / "in.json"), nullptr, /*allow_exceptions=*/false);
  return json.is_object();
}

std::vector<SuiteCase> InvalidCases() {
  std::vector<SuiteCase> out;
  for (auto& c : AllCases()) {
    if (IsInvalid(c)) out.push_back(std::move(c));
  }
  return out;
}

std::vector<SuiteCase> SingleMappingCases() {
  std::vector<SuiteCase> out;
  for (auto& c : AllCases()) {
    if (IsSingleMapping(c)) out.push_back(std::move(c));
  }
  return out;
}

class SuiteStreamAsOverride : public ::testing::TestWithParam<SuiteCase> {
 protected:
  SuiteStreamAsOverride() : env_(dir_.path()), scoped_(env_) { SetProgramName("runtarn"); }

  // Loads the configuration with the case's stream as the override document.
  orvane::errs::Result<LoadedAppConfig> Load() {
    path_ = dir_.Write("share/runtarn.yaml", ReadFile(GetParam().dir / "in.yaml"));
    return loadAppConfig();
  }

  TempDir dir_;
  FakeEnvironment env_;
  ScopedEnvironment scoped_;
  std::string path_;
};

using InvalidStream = SuiteStreamAsOverride;

TEST_P(InvalidStream, FailsTheLoad) {
  auto r = Load();
  ASSERT_FALSE(r) << "loaded a malformed document";
  EXPECT_TRUE(r.error().Text().starts_with("While parsing config: " + path_ + ": ")) << r.error().Text();
}

INSTANTIATE_TEST_SUITE_P(YamlSuite, InvalidStream, ::testing::ValuesIn(InvalidCases()), TestName);

using SingleMappingStream = SuiteStreamAsOverride;

TEST_P(SingleMappingStream, Loads) {
  auto r = Load();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->files, std::vector<std::string>{path_});
}

INSTANTIATE_TEST_SUITE_P(YamlSuite, SingleMappingStream, ::testing::ValuesIn(SingleMappingCases()), TestName);

// Guards against a partial copy of the suite, which would silently thin the tables.
TEST(YamlSuite, CommittedCopyIsComplete) {
  EXPECT_EQ(AllCases().size(), 402u);
  EXPECT_EQ(InvalidCases().size(), 94u);
  EXPECT_EQ(SingleMappingCases().size(), 118u);
}

}  // namespace
}  // namespace tarn::config
