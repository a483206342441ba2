#include "internal/pkg/logutil/logutil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/loggr/loggr.h"

namespace tarn::logutil {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace slog = orvane::slog;
using orvane::errs::Error;

class Logutil : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "logutil-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of a log text with the time field cut off, which varies.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    size_t level = line.find(" level=");
    out.push_back(line.starts_with("time=") && level != std::string::npos ? line.substr(level + 1)
                                                                           : line);
  }
  return out;
}

TEST_F(Logutil, ProblemsAreReportedAndRecordsGoToExactlyOneOutput) {
  std::ofstream(dir_ + "/plainfile") << "not a directory";
  struct Case {
    std::string file, level;
    std::vector<std::string> problems;  // each line of the error text starts with one
    bool toFile;
  };
  std::vector<Case> cases = {
      {dir_ + "/ok/runtarn.log", "debug", {}, true},
      {"", "debug", {"log file name is empty or not absolute path"}, false},
      {"logs/runtarn.log", "debug", {"log file name is empty or not absolute path"}, false},
      {dir_ + "/v/runtarn.log", "verbose", {"couldn't parse log level 'verbose': "}, true},
      {"", "verbose",
       {"log file name is empty or not absolute path", "couldn't parse log level 'verbose': "},
       false},
      {dir_ + "/plainfile/sub/runtarn.log", "info",
       {"couldn't create directory '" + dir_ + "/plainfile/sub': "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.level);
    ::testing::internal::CaptureStderr();
    NewLoggerResult r = NewLoggerFrom(c.file, c.level);
    r.logger.Warn("hello", {{"n", 1}});
    std::string stderrText = ::testing::internal::GetCapturedStderr();

    std::vector<std::string> errLines;
    if (r.err) errLines = Lines(r.err.Text());
    ASSERT_EQ(errLines.size(), c.problems.size()) << r.err.Text();
    for (size_t i = 0; i < errLines.size(); ++i) EXPECT_THAT(errLines[i], StartsWith(c.problems[i]));

    std::string fileText;
    if (c.toFile) {
      ASSERT_NE(r.closer, nullptr);
      ASSERT_TRUE(r.closer->Close());
      fileText = ReadFile(c.file);
      struct stat st{};
      ASSERT_EQ(::stat(c.file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_EQ(r.closer, nullptr);
    }
    std::string& used = c.toFile ? fileText : stderrText;
    const std::string& unused = c.toFile ? stderrText : fileText;
    EXPECT_THAT(Lines(used), ElementsAre("level=WARN msg=hello n=1"));
    EXPECT_THAT(unused, IsEmpty());
  }
}

TEST_F(Logutil, AnUnparsableLevelFallsBackToDebug) {
  std::string file = dir_ + "/runtarn.log";
  NewLoggerResult r = NewLoggerFrom(file, "verbose");
  ASSERT_TRUE(r.err);
  auto adapter = orvane::loggr::NewStructuredAdapter(r.logger);
  adapter->Trace("hidden");
  adapter->Debug("shown");
  ASSERT_TRUE(r.closer->Close());
  EXPECT_THAT(Lines(ReadFile(file)), ElementsAre("level=DEBUG msg=shown"));
}

TEST_F(Logutil, TheLevelDecidesWhichRecordsAreWritten) {
  struct Case { const char* level; std::vector<std::string> want; };
  for (const Case& c : {
           Case{"info", {"level=INFO msg=i", "level=WARN msg=w", "level=ERROR msg=e"}},
           Case{"DEBUG-4", {"level=DEBUG-4 msg=t", "level=DEBUG msg=d", "level=INFO msg=i",
                            "level=WARN msg=w", "level=ERROR msg=e"}},
           Case{"Warn+1", {"level=ERROR msg=e"}},
       }) {
    SCOPED_TRACE(c.level);
    std::string file = dir_ + "/" + c.level + ".log";
    NewLoggerResult r = NewLoggerFrom(file, c.level);
    ASSERT_FALSE(r.err) << r.err.Text();
    auto a = orvane::loggr::NewStructuredAdapter(r.logger);
    a->Trace("t");
    a->Debug("d");
    r.logger.Debug("d2");
    a->Info("i");
    a->Warn("w");
    a->Error("e");
    ASSERT_TRUE(r.closer->Close());
    std::vector<std::string> want = c.want;
    if (std::string(c.level) == "DEBUG-4") want.insert(want.begin() + 2, "level=DEBUG msg=d2");
    EXPECT_EQ(Lines(ReadFile(file)), want);
  }
}

TEST_F(Logutil, TheLoggerReopensItsFileAfterTheCloser) {
  std::string file = dir_ + "/runtarn.log";
  NewLoggerResult r = NewLoggerFrom(file, "debug");
  ASSERT_FALSE(r.err);
  // The file appears with the first record, not before.
  EXPECT_FALSE(std::filesystem::exists(file));
  r.logger.Info("one");
  ASSERT_TRUE(r.closer->Close());
  r.logger.Info("two");
  ASSERT_TRUE(r.closer->Close());
  EXPECT_THAT(Lines(ReadFile(file)), ElementsAre("level=INFO msg=one", "level=INFO msg=two"));
}

TEST(HTTPFields, OptionalFieldsAreLeftOutWhenEmpty) {
  auto keys = [](const slog::Attrs& attrs) {
    std::vector<std::string> out;
    for (const auto& a : attrs) out.push_back(a.key + "=" + a.value.Text());
    return out;
  };
  EXPECT_THAT(keys(HTTPRequestFields({"GET", "https://h/p?q=1", ""})),
              ElementsAre("method=GET", "url=https://h/p?q=1"));
  EXPECT_THAT(keys(HTTPRequestFields({"POST", "https://h/", "application/json"})),
              ElementsAre("method=POST", "url=https://h/", "contentType=application/json"));

  struct Case { HTTPResponse resp; std::vector<std::string> want; };
  for (const Case& c : {
           Case{{200, -1, ""}, {"statusCode=200"}},
           Case{{204, 0, ""}, {"statusCode=204"}},
           Case{{200, 5120, "application/json"},
                {"statusCode=200", "contentLength=5120", "contentType=application/json"}},
           Case{{404, 0, "text/plain"}, {"statusCode=404", "contentType=text/plain"}},
           Case{{200, 1, ""}, {"statusCode=200", "contentLength=1"}},
       }) {
    EXPECT_EQ(keys(HTTPResponseFields(c.resp)), c.want);
  }
}

struct CaptureWriter : orvane::sys::Writer {
  std::string text;
  orvane::errs::Status Write(std::string_view d) override {
    text.append(d);
    return {};
  }
};

TEST(HTTPTrace, RecordsAtDebugWithTheFieldsOnly) {
  auto out = std::make_shared<CaptureWriter>();
  auto logger = slog::NewTextLogger(out, slog::kDebug).With({{"job", "fetch"}});
  TraceHTTPRequest(logger, {"GET", "https://h/tarn/current.json?ts=1", ""});
  TraceHTTPResponse(logger, {200, 5120, "application/json"});
  logger.Info("after");
  EXPECT_THAT(Lines(out->text),
              ElementsAre("level=DEBUG msg=\"going to send HTTP request\" job=fetch method=GET "
                          "url=\"https://h/tarn/current.json?ts=1\"",
                          "level=DEBUG msg=\"got HTTP response\" job=fetch statusCode=200 "
                          "contentLength=5120 contentType=application/json",
                          "level=INFO msg=after job=fetch"));

  auto quiet = std::make_shared<CaptureWriter>();
  auto infoLogger = slog::NewTextLogger(quiet, slog::kInfo);
  TraceHTTPRequest(infoLogger, {"GET", "https://h/", ""});
  TraceHTTPResponse(infoLogger, {200, -1, ""});
  EXPECT_THAT(quiet->text, IsEmpty());
}

}  // namespace
}  // namespace tarn::logutil
