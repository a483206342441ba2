// The launcher's entry as a user meets it: the real runtarn binary, run as
// root (or nobody) inside a sandbox that gives it the host's fixed paths.
#include <signal.h>
#include <unistd.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"

namespace tarn::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kVersionLine = "1.8.3+59\n";

constexpr std::string_view kRootMessage =
    "this application must be run as root or with the --privilege-separation=false option";

// The first line holding `text`, or "".
std::string LineWith(const std::string& text, std::string_view needle) {
  for (const std::string& line : Lines(text)) {
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

class EntryTest : public E2ETest {
 protected:
  // A daemon and privileged helper that record how, and as whom, they were started.
  [[nodiscard]] bool InstallFakeDaemon() { return InstallDaemon(FakeDaemon(NoteHowStarted("uid=$(id -u)"))); }
  // A log directory that nobody can write, so runs as nobody keep a log file.
  void GiveLogDirToNobody() {
    ASSERT_TRUE(sb().MakeDir("/var/log/tarn", 0755));
    ASSERT_TRUE(sb().Chown("/var/log/tarn", Nobody().uid, Nobody().gid));
  }

  // Starts the launcher, waits for the daemon, stops it with SIGTERM.
  RunResult RunDaemonUntilSigterm(StartOptions options = {}, std::vector<std::string> args = {}) {
    Process p = sb().Start(std::move(args), std::move(options));
    if (!p.WaitForFileText(kDaemonStarted, "version=", 30s)) return p.Wait(10s);
    EXPECT_TRUE(p.Signal(SIGTERM));
    return p.Wait(30s);
  }
};

// --- Version and usage --------------------------------------------------------

TEST_F(EntryTest, VersionPrintsOneLineAndWritesTheStartAndEndRecords) {
  Process p = sb().Start({"--version"});
  RunResult r = p.Wait(30s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, kVersionLine);
  EXPECT_EQ(r.stderrText, "");

  std::vector<std::string> log = Lines(Log());
  ASSERT_EQ(log.size(), 2u) << Log();
  EXPECT_THAT(log[0], ContainsRegex(std::string("^") + std::string(kRecordTime) +
                                    R"( level=INFO msg="runtarn starts" args="\[/usr/sbin/runtarn --version\]")"
                                    R"( branch=main build=59 gitHash=[0-9a-f]{40} pid=[0-9]+ platform=default)"
                                    R"( ppid=[0-9]+ stage=production version=1\.8\.3$)"));
  EXPECT_THAT(log[0], HasSubstr(" pid=" + std::to_string(p.Pid()) + " "));
  EXPECT_THAT(log[0], HasSubstr(" ppid=" + std::to_string(::getpid()) + " "));
  EXPECT_THAT(log[1], ContainsRegex(std::string("^") + std::string(kRecordTime) +
                                    R"( level=INFO msg="runtarn ends" exitStatus=0$)"));

  auto st = sb().Lstat(kLogFile);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->st_mode & 0777, 0600u) << "the log file is private";
  auto dir = sb().Lstat("/var/log/tarn");
  ASSERT_TRUE(dir.has_value());
  EXPECT_EQ(dir->st_mode & 0777, 0755u);
  EXPECT_FALSE(sb().Exists("/var/lib/tarn/failures"));
  EXPECT_FALSE(sb().Exists("/var/lib/tarn/exit-status"));
}

TEST_F(EntryTest, VersionNeedsNoRootAndNoSecondInstanceCheck) {
  // A launcher holding the single-instance name does not stop --version.
  ASSERT_TRUE(InstallFakeDaemon());
  Process first = sb().Start({});
  ASSERT_TRUE(first.WaitForFileText(kDaemonStarted, "version=", 30s));

  StartOptions asNobody;
  asNobody.user = Nobody();
  for (const StartOptions& o : {StartOptions{}, asNobody}) {
    RunResult r = sb().Run({"-version"}, 30s, o);
    EXPECT_EQ(r.exitCode, 0) << r.stderrText;
    EXPECT_EQ(r.stdoutText, kVersionLine);
  }
  EXPECT_FALSE(first.Ended()) << "the running launcher was disturbed";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s).exitCode, 0);
}

TEST_F(EntryTest, ASecondLauncherIsRefusedAndTheFirstRunsOn) {
  ASSERT_TRUE(InstallFakeDaemon());
  Process first = sb().Start({});
  ASSERT_TRUE(first.WaitForFileText(kDaemonStarted, "version=", 30s));
  RunResult second = sb().Run({});
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_THAT(second.stderrText, StartsWith("Error: "));
  EXPECT_THAT(Log(), HasSubstr("msg=\"runtarn ends\" exitStatus=\"already running\"\n"));
  EXPECT_FALSE(first.Ended());
  EXPECT_EQ(Lines(sb().ReadFile(kDaemonStarted)).size(), 1u) << "only one daemon was started";
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(30s).exitCode, 0);
}

struct CommandLineCase {
  std::string name;
  std::vector<std::string> args;
  int status;
  std::string stdoutText;
  std::string stderrText;
  std::vector<std::string> logRecords;  // records (message and attributes) the log must hold
};

// Names parameterised cases after their `name` field, in test names and messages.
constexpr auto CaseName = [](const auto& param) { return param.param.name; };
template <class Case>
  requires requires(const Case& c) { c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

std::string ParseFailure(const std::string& line) {
  return line + "\n" + std::string(kUsage) + "Error: couldn't parse command line\n";
}

class CommandLineTest : public EntryTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, EndsWithTheRightStatusAndMessages) {
  const CommandLineCase& c = GetParam();
  RunResult r = sb().Run(c.args);
  EXPECT_EQ(r.exitCode, c.status);
  EXPECT_EQ(r.stdoutText, c.stdoutText);
  EXPECT_EQ(r.stderrText, c.stderrText);
  std::string log = Log();
  for (const std::string& record : c.logRecords) EXPECT_THAT(log, HasSubstr(record));
  EXPECT_THAT(log, HasSubstr("msg=\"runtarn starts\""));
}

INSTANTIATE_TEST_SUITE_P(
    Entry, CommandLineTest,
    ::testing::Values(
        CommandLineCase{"DoubleDashHelp", {"--help"}, 0, "", std::string(kUsage), {"msg=\"runtarn ends\" exitStatus=0\n"}},
        CommandLineCase{"SingleDashHelp", {"-help"}, 0, "", std::string(kUsage), {"msg=\"runtarn ends\" exitStatus=0\n"}},
        CommandLineCase{"ShortHelp", {"-h"}, 0, "", std::string(kUsage), {"msg=\"runtarn ends\" exitStatus=0\n"}},
        CommandLineCase{"UndefinedFlag",
                        {"--nope"},
                        2,
                        "",
                        ParseFailure("flag provided but not defined: -nope"),
                        {"level=ERROR msg=\"couldn't parse command line\" error=\"flag provided but not defined: -nope\"\n",
                         "msg=\"runtarn ends\" exitStatus=\"bad usage\"\n"}},
        CommandLineCase{"BadBoolean",
                        {"--overlay=maybe"},
                        2,
                        "",
                        ParseFailure("invalid boolean value \"maybe\" for -overlay: parse error"),
                        {"msg=\"couldn't parse command line\" error=\"invalid boolean value \\\"maybe\\\" for -overlay: "
                         "parse error\"\n"}},
        CommandLineCase{"ThreeDashes",
                        {"---x"},
                        2,
                        "",
                        ParseFailure("bad flag syntax: ---x"),
                        {"msg=\"couldn't parse command line\" error=\"bad flag syntax: ---x\"\n"}},
        CommandLineCase{"EnableServiceOffKelmo",
                        {"--enable-service"},
                        2,
                        "",
                        ParseFailure("flag provided but not defined: -enable-service"),
                        {"msg=\"runtarn ends\" exitStatus=\"bad usage\"\n"}},
        CommandLineCase{"BooleanFlagTakesNoNextArgument",
                        {"--overlay", "false"},
                        2,
                        "",
                        "Error: unexpected arguments\n",
                        {"level=ERROR msg=\"unexpected arguments\" args=[false]\n",
                         "msg=\"runtarn ends\" exitStatus=\"bad usage\"\n"}},
        CommandLineCase{"VersionWithAPositional",
                        {"--version", "extra"},
                        2,
                        "",
                        "Error: unexpected arguments\n",
                        {"msg=\"unexpected arguments\" args=[extra]\n"}},
        CommandLineCase{"PositionalsAfterDoubleDash",
                        {"--", "--version"},
                        2,
                        "",
                        "Error: unexpected arguments\n",
                        {"msg=\"unexpected arguments\" args=[--version]\n"}},
        CommandLineCase{"ExplicitFalseIsAccepted", {"--overlay=false", "--version=1"}, 0, std::string(kVersionLine), "", {}},
        CommandLineCase{"FlagsWithValues",
                        {"-privilege-separation=F", "--overlay=TRUE", "-version=t"},
                        0,
                        std::string(kVersionLine),
                        "",
                        {}}),
    CaseName);

// --- Root check ---------------------------------------------------------------

TEST_F(EntryTest, NonRootIsRefusedWithoutTouchingState) {
  GiveLogDirToNobody();
  StartOptions o;
  o.user = Nobody();
  RunResult r = sb().Run({}, 30s, o);
  EXPECT_EQ(r.exitCode, 9);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_EQ(r.stderrText, "Error: " + std::string(kRootMessage) + "\n");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"" + std::string(kRootMessage) + "\"\n"));
  EXPECT_THAT(log, HasSubstr("msg=\"runtarn ends\" exitStatus=\"must be run as root\"\n"));
  EXPECT_FALSE(sb().Exists("/var/lib/tarn/failures"));
  EXPECT_FALSE(sb().Exists("/var/lib/tarn/exit-status"));
  EXPECT_FALSE(sb().Exists(kDaemonStarted));
}

TEST_F(EntryTest, NonRootWithoutPrivilegeSeparationRunsTheDaemonItself) {
  GiveLogDirToNobody();
  ASSERT_TRUE(InstallFakeDaemon());
  StartOptions o;
  o.user = Nobody();
  RunResult r = RunDaemonUntilSigterm(o, {"--privilege-separation=false"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_THAT(r.stderrText, Not(HasSubstr(std::string(kRootMessage))));
  EXPECT_EQ(sb().ReadFile(kDaemonStarted),
            "tarn daemon uid=" + std::to_string(Nobody().uid) + " version=1.8.3+59\n");
  EXPECT_THAT(Log(), HasSubstr("msg=\"runtarn ends\" exitStatus=0\n"));
}

TEST_F(EntryTest, RootRunsTheHelperAsAChildUntilSigterm) {
  ASSERT_TRUE(InstallFakeDaemon());
  RunResult r = RunDaemonUntilSigterm();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stderrText, "");
  EXPECT_EQ(sb().ReadFile(kDaemonStarted), "tarnsuper  uid=0 version=1.8.3+59\n");
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr("level=DEBUG msg=\"signal received\""));
  EXPECT_THAT(log, EndsWith("msg=\"runtarn ends\" exitStatus=0\n"));
}

// --- Configuration ------------------------------------------------------------

TEST_F(EntryTest, AnOverrideDocumentSetsTheLevelAndIsListed) {
  ASSERT_TRUE(InstallFakeDaemon());
  ASSERT_TRUE(sb().WriteFile(kOverrideFile, "Logging:\n    Level: info\n"));
  RunResult r = RunDaemonUntilSigterm();
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  std::string log = Log();
  EXPECT_THAT(log, HasSubstr(" version=1.8.3 appConfigFiles=[/usr/share/tarn/runtarn.yaml]\n"));
  EXPECT_THAT(log, HasSubstr("msg=\"runtarn ends\""));
  EXPECT_THAT(log, Not(HasSubstr("level=DEBUG"))) << "info suppresses debug records";
}

TEST_F(EntryTest, AnOverrideDocumentRendersTheEnvironmentAndMovesTheLog) {
  ASSERT_TRUE(sb().WriteFile(kOverrideFile,
                             "LOGGING:\n"
                             "    FILENAME: {{ .Env.Path \"VarStateDir\" }}/{{ .ProgramName }}-moved.log\n"
                             "    LEVEL: warn\n"));
  RunResult r = sb().Run({"--overlay=maybe"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(sb().Exists(kLogFile));
  std::string log = sb().ReadFile("/var/lib/tarn/runtarn-moved.log");
  EXPECT_THAT(log, HasSubstr("level=ERROR msg=\"couldn't parse command line\""));
  EXPECT_THAT(log, Not(HasSubstr("level=INFO"))) << "warn suppresses the start record";
}

struct BrokenOverride {
  std::string name;
  std::string document;
  std::string stderrText;  // what standard error must mention
};

class BrokenOverrideTest : public EntryTest, public ::testing::WithParamInterface<BrokenOverride> {};

TEST_P(BrokenOverrideTest, StopsStartUpWithTheErrorOnStandardError) {
  const BrokenOverride& c = GetParam();
  if (c.document == "<directory>") {
    ASSERT_TRUE(sb().MakeDir(kOverrideFile));
  } else {
    ASSERT_TRUE(sb().WriteFile(kOverrideFile, c.document));
  }
  RunResult r = sb().Run({"--version"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.termSignal, 0) << "a broken document is an error, not a crash";
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_THAT(r.stderrText, HasSubstr(c.stderrText));
  EXPECT_FALSE(sb().Exists(kLogFile)) << "no record is written before a logger exists";
}

INSTANTIATE_TEST_SUITE_P(
    Entry, BrokenOverrideTest,
    ::testing::Values(BrokenOverride{"YamlSyntax", "Logging: [unclosed\n", "While parsing config: "},
                      BrokenOverride{"TemplateSyntax", "Logging:\n    Level: {{ .Env.Path \n", "parsing template"},
                      BrokenOverride{"UnknownPath", "Logging:\n    Level: {{ .Env.Path \"Nope\" }}\n", "unknown path: Nope"},
                      BrokenOverride{"BadDuration", "Installer:\n    StopTimeout: soon\n", "StopTimeout"},
                      BrokenOverride{"Unreadable", "<directory>", "runtarn.yaml"}),
    CaseName);

TEST_F(EntryTest, NoRouteToTheInternetStopsStartUp) {
  // The default configuration names the outbound address, which needs a route.
  SandboxOptions offline;
  offline.defaultRoute = false;
  Sandbox sb(offline);
  ASSERT_TRUE(sb.Ok());
  RunResult r = sb.Run({"--version"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_NE(r.stderrText, "");
  EXPECT_FALSE(sb.Exists(kLogFile));
}

// --- Runtime file and stage ---------------------------------------------------

struct StageCase {
  std::string name;
  std::optional<std::string> file;
  std::optional<std::string> envStage;
  std::string stage;
};

class StageTest : public EntryTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageTest, TheStartRecordNamesTheStage) {
  const StageCase& c = GetParam();
  if (c.file) {
    ASSERT_TRUE(sb().WriteFile(kRuntimeFile, *c.file, 0600));
  }
  if (c.envStage) {
    sb().SetEnv("ORVANE_STAGE", *c.envStage);
  }
  RunResult r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_THAT(LineWith(Log(), "runtarn starts"), HasSubstr(" stage=" + c.stage + " "));
  if (c.file) {
    EXPECT_EQ(sb().ReadFile(kRuntimeFile), *c.file) << "the launcher never writes the runtime file";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entry, StageTest,
    ::testing::Values(StageCase{"NoFile", std::nullopt, std::nullopt, "production"},
                      StageCase{"FromFile", R"({"stage":"development"})", std::nullopt, "development"},
                      StageCase{"FileIsCaseSensitive", R"({"stage":"Development"})", std::nullopt, "production"},
                      StageCase{"NullFile", "null", std::nullopt, "production"},
                      StageCase{"TextAfterTheObject", R"({"stage":"experimental"} trailing)", std::nullopt,
                                "experimental"},
                      StageCase{"FromVariableAnyCase", std::nullopt, "Development", "development"},
                      StageCase{"VariableBeatsFile", R"({"stage":"development"})", "experimental", "experimental"},
                      StageCase{"UnknownVariableIgnored", R"({"stage":"development"})", "staging", "development"},
                      StageCase{"EmptyVariableIgnored", R"({"stage":"experimental"})", "", "experimental"}),
    CaseName);

class BrokenRuntimeFileTest : public EntryTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(BrokenRuntimeFileTest, IsFatal) {
  ASSERT_TRUE(sb().WriteFile(kRuntimeFile, GetParam(), 0600));
  RunResult r = sb().Run({"--version"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.termSignal, 0) << "a broken runtime file is an error, not a crash";
  EXPECT_EQ(r.stdoutText, "") << "nothing runs after the fatal error";
  EXPECT_NE(r.stderrText, "");
  EXPECT_THAT(Log(), Not(HasSubstr("runtarn starts")));
}

INSTANTIATE_TEST_SUITE_P(Entry, BrokenRuntimeFileTest,
                         ::testing::Values(R"({"stage":3})", "", "{", R"({"keys":{"a":"not base64!"}})",
                                           R"({"daemon_uuid":"1234"})"));

// --- Logger fallback ----------------------------------------------------------

TEST_F(EntryTest, AnUnusableLogDirectoryFallsBackToStandardError) {
  ASSERT_TRUE(sb().WriteFile("/var/log/tarn", "not a directory"));
  RunResult r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, kVersionLine);
  std::vector<std::string> err = Lines(r.stderrText);
  ASSERT_EQ(err.size(), 4u) << r.stderrText;
  EXPECT_THAT(err[0], ContainsRegex(std::string("^") + std::string(kRecordTime) +
                                    R"( level=ERROR msg="there is a problem with the logger")"
                                    R"( error="couldn't create directory '/var/log/tarn': .+"$)"));
  EXPECT_EQ(err[1], "Error: there is a problem with the logger");
  EXPECT_THAT(err[2], ContainsRegex(R"( level=INFO msg="runtarn starts" args=)"));
  EXPECT_THAT(err[3], ContainsRegex(R"( level=INFO msg="runtarn ends" exitStatus=0$)"));
  EXPECT_EQ(sb().ReadFile("/var/log/tarn"), "not a directory");
}

TEST_F(EntryTest, NonRootWithoutALogDirectoryStillPrintsTheVersion) {
  StartOptions o;
  o.user = Nobody();
  RunResult r = sb().Run({"--version"}, 30s, o);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutText, kVersionLine);
  EXPECT_THAT(r.stderrText, HasSubstr("Error: there is a problem with the logger\n"));
  EXPECT_THAT(r.stderrText, HasSubstr("msg=\"runtarn starts\""));
}

// --- Proxy variables ----------------------------------------------------------

TEST_F(EntryTest, TheStartRecordListsSetProxyVariablesWithoutPasswords) {
  sb().SetEnv("HTTPS_PROXY", "");
  sb().SetEnv("https_proxy", "http://alice:s3cret@proxy.internal:3128");
  sb().SetEnv("no_proxy", "localhost,.internal");
  RunResult r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  std::string start = LineWith(Log(), "runtarn starts");
  EXPECT_THAT(start, EndsWith(" version=1.8.3 env.HTTPS_PROXY=\"\""
                              " env.https_proxy=http://alice:xxxxx@proxy.internal:3128"
                              " env.no_proxy=localhost,.internal"));
  EXPECT_THAT(Log() + r.stderrText, Not(HasSubstr("s3cret")));
}

TEST_F(EntryTest, UnsetProxyVariablesAreNotListed) {
  RunResult r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(LineWith(Log(), "runtarn starts"), AllOf(Not(HasSubstr("env.")), EndsWith(" version=1.8.3")));
}

// --- Platforms ----------------------------------------------------------------

struct PlatformCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> markers;  // path, content ("/" at the end: a directory)
  std::string platform;
  std::string logFile;
};

class PlatformTest : public EntryTest, public ::testing::WithParamInterface<PlatformCase> {
 protected:
  void PlaceMarkers(const PlatformCase& c) {
    for (const auto& [path, content] : c.markers) {
      if (content == "/") {
        ASSERT_TRUE(sb().MakeDir(path));
      } else {
        ASSERT_TRUE(sb().WriteFile(path, content));
      }
    }
  }
};

TEST_P(PlatformTest, TheStartRecordNamesThePlatformAndItsLogLocation) {
  const PlatformCase& c = GetParam();
  PlaceMarkers(c);
  RunResult r = sb().Run({"--version"});
  EXPECT_EQ(r.exitCode, 0) << r.stderrText;
  EXPECT_EQ(r.stdoutText, kVersionLine);
  std::string log = sb().TryReadFile(c.logFile).value_or("");
  EXPECT_THAT(LineWith(log, "runtarn starts"), HasSubstr(" platform=" + c.platform + " ")) << r.stderrText;
}

const char kOpt[] = "/";
INSTANTIATE_TEST_SUITE_P(
    Entry, PlatformTest,
    ::testing::Values(
        PlatformCase{"Default", {}, "default", "/var/log/tarn/runtarn.log"},
        PlatformCase{"Dravo", {{"/opt/dravocore", kOpt}}, "dravo", "/var/log/tarn/runtarn.log"},
        PlatformCase{"DravoWithHollinHome", {{"/opt/dravocore", kOpt}, {"/home/hollin", kOpt}}, "default",
                     "/var/log/tarn/runtarn.log"},
        PlatformCase{"Kelmo", {{"/etc/hollin", ""}}, "kelmo", "/var/log/tarn/runtarn.log"},
        PlatformCase{"KelmoBeatsDravo", {{"/opt/dravocore", kOpt}, {"/etc/hollin", ""}}, "kelmo",
                     "/var/log/tarn/runtarn.log"},
        PlatformCase{"Pindo", {{"/opt/brannock/data", ""}}, "pindo", "/var/log/tarn/runtarn.log"},
        PlatformCase{"Nerida", {{"/etc/nx/servertype", "ombur\r\n"}}, "nerida",
                     "/mnt/persistent/orvane/var/log/tarn/runtarn.log"},
        PlatformCase{"Nerion", {{"/etc/nx/servertype", "ombel \n"}}, "nerion",
                     "/mnt/persistent/orvane/var/log/tarn/runtarn.log"},
        PlatformCase{"Solvat", {{"/opt/harbek/servicetools/quorl", kOpt}}, "solvat", "/var/log/tarn/runtarn.log"},
        PlatformCase{"SolvatNeedsADirectory", {{"/opt/harbek/servicetools/quorl", ""}}, "default",
                     "/var/log/tarn/runtarn.log"},
        PlatformCase{"Quenta", {{"/etc/lowmark/flags/vexa", ""}}, "quenta", "/var/log/tarn/runtarn.log"},
        PlatformCase{"Ambrel", {{"/etc/ambrelcore", ""}}, "ambrel", "/var/log/tarn/runtarn.log"},
        PlatformCase{"AmbrelBeatsPindo", {{"/opt/brannock/data", ""}, {"/etc/ambrelcore", ""}}, "ambrel",
                     "/var/log/tarn/runtarn.log"}),
    CaseName);

TEST_F(EntryTest, AnEmptyServerTypeFileStopsStartUp) {
  ASSERT_TRUE(sb().WriteFile("/etc/nx/servertype", ""));
  RunResult r = sb().Run({"--version"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_EQ(r.termSignal, 0);
  EXPECT_EQ(r.stdoutText, "");
  EXPECT_THAT(r.stderrText, HasSubstr("could not read /etc/nx/servertype"));
}

TEST_F(EntryTest, KelmoOffersServiceEnabling) {
  ASSERT_TRUE(sb().WriteFile("/etc/hollin", ""));
  RunResult r = sb().Run({"--help"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stderrText,
            "Usage of runtarn:\n"
            "  -enable-service\n"
            "    \tenable the TARN service\n" +
                std::string(kUsage).substr(std::string_view("Usage of runtarn:\n").size()));
}

}  // namespace
}  // namespace tarn::testing
