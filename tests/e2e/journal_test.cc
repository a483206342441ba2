// Standard error read by the journal: each line runtarn writes there starts
// with its syslog priority, so that the journal files it at its level. Any
// other standard error, also one that inherited JOURNAL_STREAM, stays as it was.
#include <signal.h>

#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

class JournalTest : public E2ETest {
 protected:
  void SetUp() override {
    E2ETest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(InstallDaemon(FakeDaemon()));
  }

  // Runs the launcher; when `untilDaemon`, until the daemon has started, then stops it.
  RunResult Run(std::vector<std::string> args, StartOptions options, bool untilDaemon) {
    if (!untilDaemon) return sb().Run(std::move(args), 30s, std::move(options));
    Process p = sb().Start(std::move(args), std::move(options));
    if (!p.WaitForFileText(kDaemonStarted, "started", 30s)) return p.Wait(10s);
    EXPECT_TRUE(p.Signal(SIGTERM));
    return p.Wait(30s);
  }
};

struct StderrCase {
  std::string name;
  std::vector<std::string> args;
  bool journalStderr;
  std::map<std::string, std::string> env;
  bool untilDaemon;
  int status;
  std::string stderrText;
};

void PrintTo(const StderrCase& c, std::ostream* os) { *os << c.name; }

class JournalStderrTest : public JournalTest, public ::testing::WithParamInterface<StderrCase> {};

TEST_P(JournalStderrTest, ErrorAndWarningLinesCarryTheirPriorityOnlyForTheJournal) {
  const StderrCase& c = GetParam();
  StartOptions o;
  o.journalStderr = c.journalStderr;
  o.env = c.env;
  RunResult r = Run(c.args, o, c.untilDaemon);
  EXPECT_EQ(r.exitCode, c.status);
  EXPECT_EQ(r.stderrText, c.stderrText);
}

// The parser's own lines are not runtarn's records: they keep the journal's default level.
std::string ParseFailure(std::string_view errorPrefix) {
  return "flag provided but not defined: -nope\n" + std::string(kUsage) + std::string(errorPrefix) +
         "Error: couldn't parse command line\n";
}

INSTANTIATE_TEST_SUITE_P(
    Journal, JournalStderrTest,
    ::testing::Values(
        StderrCase{"BadFlagForTheJournal", {"--nope"}, true, {}, false, 2, ParseFailure("<3>")},
        StderrCase{"BadFlagElsewhere", {"--nope"}, false, {}, false, 2, ParseFailure("")},
        // Well formed, but naming a stream that cannot be standard error.
        StderrCase{"BadFlagWithAnInheritedVariable",
                   {"--nope"},
                   false,
                   {{"JOURNAL_STREAM", "18446744073709551615:18446744073709551615"}},
                   false,
                   2,
                   ParseFailure("")},
        StderrCase{"BadFlagWithAMalformedVariable", {"--nope"}, false, {{"JOURNAL_STREAM", "journal"}},
                   false, 2, ParseFailure("")},
        StderrCase{"LeftOverArgumentsForTheJournal", {"--version", "extra"}, true, {}, false, 2,
                   "<3>Error: unexpected arguments\n"},
        StderrCase{"NoPrivilegeSeparationForTheJournal", {"--privilege-separation=false"}, true, {}, true, 0,
                   "<4>Warning: no privilege separation\n"},
        StderrCase{"NoPrivilegeSeparationElsewhere", {"--privilege-separation=false"}, false, {}, true, 0,
                   "Warning: no privilege separation\n"},
        StderrCase{"VersionForTheJournal", {"--version"}, true, {}, false, 0, ""}),
    [](const auto& p) { return p.param.name; });

// With the log file unusable the records themselves go to standard error, each
// line starting with the priority of its level.
TEST_F(JournalTest, FallbackRecordsCarryThePriorityOfTheirLevel) {
  ASSERT_TRUE(sb().WriteFile("/var/log/tarn", "not a directory"));
  StartOptions o;
  o.journalStderr = true;
  RunResult r = Run({"--privilege-separation=false"}, o, true);
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;

  const std::map<std::string, std::string> priorityOf = {
      {"ERROR", "<3>"}, {"WARN", "<4>"}, {"INFO", "<6>"}, {"DEBUG", "<7>"}};
  const std::regex record(R"(^(<\d>)time=\S+ level=([A-Z]+) msg=.*$)");
  const std::regex printed(R"(^(<\d>)(Error|Warning): .*$)");
  std::vector<std::string> levels;
  for (const std::string& line : Lines(r.stderrText)) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_match(line, m, record)) {
      levels.push_back(m[2].str());
      EXPECT_EQ(m[1].str(), priorityOf.at(m[2].str()));
    } else if (std::regex_match(line, m, printed)) {
      EXPECT_EQ(m[1].str(), m[2] == "Error" ? "<3>" : "<4>");
    } else {
      ADD_FAILURE() << "a line without its priority";
    }
  }
  for (const char* level : {"ERROR", "WARN", "INFO", "DEBUG"}) EXPECT_THAT(levels, Contains(level));
  EXPECT_THAT(r.stderrText, HasSubstr("<3>Error: there is a problem with the logger\n"));
  EXPECT_THAT(r.stderrText, HasSubstr("<4>Warning: no privilege separation\n"));
}

}  // namespace
}  // namespace tarn::testing
