/*
 * Tests the commander by running small shell scripts, written into a fresh temporary directory,
 * and by running the test binary itself, all through a factory whose text logger writes into an
 * in-memory sink. Each test then checks the returned status, the ExitError fields, the forwarded
 * streams, the saved error-output files and the exact log lines. Helper readers and writers play
 * the caller's streams: fixed text, endless input, failing or throwing calls, and a writer that
 * cancels the context at the program's first output, so a test knows the program runs without
 * sleeping. When COMMANDER_TEST_REPORT is set, main prints a report of its own process instead of
 * running tests, which shows what a spawned program inherits.
 */
#include "orvane-common/commander/commander.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/proc/proc.h"
#include "orvane-common/proc/proc_testing.h"
#include "orvane-common/errs/errs_testing.h"

namespace orvane::commander {
namespace {

using ::orvane::errs::testing::IsErrorWith;
using ::testing::Field;
using ::testing::Not;

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsCanceledError;
using ::orvane::errs::testing::IsDeadlineExceededError;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Collects log lines without their time, with the execution time made fixed.
class LogSink : public sys::Writer {
 public:
  // Copy tasks on several runner threads may log at once, so every append happens under the lock.
  errs::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return {};
  }
  // Splits the collected text at each newline into one entry per record, and normalises the parts
  // that differ between runs.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    std::string::size_type pos = 0;
    while (pos < text_.size()) {
      auto end = text_.find('\n', pos);
      std::string line = text_.substr(pos, end - pos);
      // Each record opens with "time=…"; erasing through the first space leaves the line starting
      // at "level=", which is how Head builds its expectations.
      if (line.starts_with("time=")) line.erase(0, line.find(' ') + 1);
      // The value runs to the next space, or to the end of the line when executionTime is the last
      // attribute (stop is npos and the replace takes the rest); either way it becomes
      // "executionTime=T".
      if (auto at = line.find("executionTime="); at != std::string::npos) {
        auto stop = line.find(' ', at);
        line.replace(at, stop == std::string::npos ? stop : stop - at, "executionTime=T");
      }
      out.push_back(line);
      pos = end + 1;
    }
    return out;
  }

 private:
  // Mutable so that the const Lines can lock it.
  mutable std::mutex mu_;
  std::string text_;
};

class StringReader : public sys::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  // Hands out the rest of the string in pieces of at most `len`; once pos_ reaches the end it
  // returns 0, which Copy takes as the end of input.
  errs::Result<size_t> Read(char* buf, size_t len) override {
    size_t n = std::min(len, s_.size() - pos_);
    std::copy_n(s_.data() + pos_, n, buf);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

// Never ends: every read gives more bytes.
class EndlessReader : public sys::Reader {
 public:
  // Never returns 0, so a stdin copy from it ends only when the write into the pipe fails or the
  // runner gives up.
  errs::Result<size_t> Read(char* buf, size_t len) override {
    std::fill_n(buf, len, 'x');
    return len;
  }
};

// Tests read `text` only after Run has returned, when every copy thread has been joined; the mutex
// covers the writes made while the run is going.
class StringWriter : public sys::Writer {
 public:
  errs::Status Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text.append(data);
    return {};
  }
  std::mutex mu;
  std::string text;
};

class FailingWriter : public sys::Writer {
 public:
  // Each write fails, so a copy into it ends at its first chunk, with no bytes counted and this
  // error logged.
  errs::Status Write(std::string_view) override { return errs::Fail("disk on fire"); }
};

// Cancels a context when the program first writes, so "it is running" needs no sleep.
class CancelOnWrite : public sys::Writer {
 public:
  explicit CancelOnWrite(ctx::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  // Every write cancels (the cancel is idempotent); call_once keeps the time of the first write
  // only, which is the moment the cancel took effect and the point the group test measures from.
  errs::Status Write(std::string_view) override {
    std::call_once(once_, [this] { firstWrite_ = std::chrono::steady_clock::now(); });
    cancel_();
    return {};
  }
  std::chrono::steady_clock::time_point firstWrite() const { return firstWrite_; }

 private:
  ctx::CancelFunc cancel_;
  std::once_flag once_;
  std::chrono::steady_clock::time_point firstWrite_;
};

// The value of an attribute as the log line shows it.
std::string Shown(std::string_view v) {
  // Quotes the value the same way the text logger does, so expected lines compare byte for byte.
  std::string out;
  slog::AppendQuotedIfNeeded(out, v);
  return out;
}

class CommanderTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the X's, which makes the directory unique per test; "logs" is where failed
  // programs' error output is saved.
  void SetUp() override {
    std::string t = ::testing::TempDir() + "commander_test.XXXXXX";
    ASSERT_NE(::mkdtemp(t.data()), nullptr);
    dir_ = t;
    logs_ = dir_ + "/logs";
    fs::create_directory(logs_);
    sink_ = std::make_shared<LogSink>();
    // kTrace keeps the DEBUG start and finish records, which most tests expect.
    factory_ = NewFactory({WithLogDirectory(logs_),
                           WithStructuredLogger(slog::NewTextLogger(sink_, slog::kTrace))});
  }
  // Removes the scripts, the saved files and anything a test has planted.
  void TearDown() override { fs::remove_all(dir_); }

  // A shell script named `name` in the test directory.
  std::string Script(const std::string& name, const std::string& body) {
    // The path always contains '/', so the commander starts it directly instead of searching PATH;
    // mode 0755 makes it executable.
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms(0755));
    return path;
  }

  // The attributes every record of a program run without arguments starts with.
  static std::string Head(const std::string& level, const std::string& msg, const std::string& path) {
    // The logger's With adds "args" before "name", so every record of a run shows these two right
    // after the message.
    return "level=" + level + " msg=" + Shown(msg) + " args=[] name=" + path;
  }

  std::vector<std::string> SavedFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(logs_)) out.push_back(e.path().string());
    return out;
  }

  // Puts a limit on each run, so a hung program fails its test instead of stalling the suite.
  static ctx::Context Within(std::chrono::seconds s) {
    return ctx::WithTimeout(ctx::Context::Background(), s).ctx;
  }

  std::string dir_;
  std::string logs_;
  std::shared_ptr<LogSink> sink_;
  std::shared_ptr<const Factory> factory_;
};

TEST_F(CommanderTest, SuccessLogsStartAndFinish) {
  // The program writes "hello world\n" to stderr, 11 characters plus a newline, hence
  // stderrBytesWritten=12; the runner captures stderr because no writer is given, but a successful
  // run saves nothing.
  std::string prog = Script("prog", "printf 'hello world\\n' >&2");
  auto cmd = factory_->NewCommander(prog);
  auto r = cmd->RunWithOptions(Within(20s), nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_THAT(sink_->Lines(),
              ElementsAre(Head("DEBUG", "start command execution", prog),
                          Head("DEBUG", "finish command execution", prog) +
                              " stderrBytesWritten=12 stdinBytesRead=0 stdoutBytesWritten=0"
                              " executionTime=T"));
  EXPECT_TRUE(SavedFiles().empty());
}

TEST_F(CommanderTest, ArgumentsAreLoggedAsQuotedList) {
  // Each argument is quoted on its own inside the brackets, and Shown then quotes the whole list
  // once more, as the logger renders the attribute.
  auto cmd = factory_->NewCommander("/bin/sh", {"-c", "exit 0", "a b", "q\"\\", "t\tn\n", "\x01", "\xc3\xbc", "\xff", "",
                                                       "nb\u00a0sp", "soft\u00ad", "\u0085"});
  ASSERT_TRUE(cmd->Run(Within(20s), nullptr, nullptr, nullptr));
  // Spaces other than U+0020, format characters and C1 controls are escaped.
  std::string args = R"(["-c" "exit 0" "a b" "q\"\\" "t\tn\n" "\x01" "ü" "\xff" "" "nb\u00a0sp" "soft\u00ad" "\u0085"])";
  EXPECT_EQ(sink_->Lines().at(0),
            "level=DEBUG msg=\"start command execution\" args=" + Shown(args) + " name=/bin/sh");
}

TEST_F(CommanderTest, FailedProgramsGiveExitErrors) {
  // A 100-byte run of the alphabet repeated, long enough for the excerpt to drop its middle.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
  struct Case {
    std::string name;
    std::string body;
    std::vector<int> expected;
    int code;
    std::string text;
    std::string saved;  // error output in the record and file
    bool logged;
  } cases[] = {
      {"exit3", "printf boom >&2; exit 3", {}, 3, "run error: exit status 3", "boom", true},
      {"expected2", "exit 2", {2}, 2, "run error: exit status 2", "", false},
      {"killed", "kill -9 $$", {}, -1, "run error: signal: killed", "", true},
      {"killedexpected", "kill -9 $$", {3, -1}, -1, "run error: signal: killed", "", false},
      {"eighty", "printf '%080d' 0 >&2; exit 1", {}, 1, "run error: exit status 1",
       std::string(80, '0'), true},
      {"hundred", "printf " + hundred + " >&2; exit 1", {}, 1, "run error: exit status 1", hundred,
       true},
  };
  // Each case gets its own sink and factory, so the expected lines hold only that case's records.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<LogSink>();
    factory_ = NewFactory({WithLogDirectory(logs_),
                           WithStructuredLogger(slog::NewTextLogger(sink_, slog::kTrace))});
    std::string prog = Script(c.name, c.body);
    // Listing a code in `expected` removes only the error record; the run still fails with an
    // ExitError and the captured output is still saved.
    auto r = factory_->NewCommander(prog)->Run(Within(20s), nullptr, nullptr, nullptr, c.expected);
    ASSERT_FALSE(r);
    const ExitError* e = r.error().As<ExitError>();
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(r.error().Text(), c.text);
    EXPECT_EQ(e->ExitCode, c.code);
    // The cause is the exit error itself, the text after the 11-character "run error: " prefix.
    EXPECT_EQ(r.error().Cause().Text(), c.text.substr(std::string("run error: ").size()));
    EXPECT_EQ(e->Err.As<proc::ExitStatusError>()->exitCode(), c.code);

    // The saved file is named after the script and a local-time stamp with '-' between the time
    // fields; it exists even when the program printed nothing.
    EXPECT_THAT(e->StderrFile,
                MatchesRegex(logs_ + "/" + c.name + "-[0-9]{4}(-[0-9]{2}){2}T[0-9]{2}(-[0-9]{2}){2}\\.stderr"));
    std::ifstream in(e->StderrFile);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.saved);

    std::vector<std::string> want = {Head("DEBUG", "start command execution", prog)};
    if (c.logged) {
      // Output of up to 80 bytes appears whole; for 100 bytes the excerpt keeps bytes 0–39 and
      // 60–99 and notes the 20 in between.
      std::string excerpt = c.saved.size() <= 80 ? c.saved
                                                 : c.saved.substr(0, 40) + "\n... omitting 20 bytes ...\n" +
                                                       c.saved.substr(60);
      want.push_back(Head("ERROR", "command exited with an error", prog) +
                     " stderrBytesWritten=" + std::to_string(c.saved.size()) +
                     " stdinBytesRead=0 stdoutBytesWritten=0 error=" +
                     Shown(c.text.substr(11)) + " exitCode=" + std::to_string(c.code) +
                     " stderrFileName=" + e->StderrFile + " stderr=" + Shown(excerpt));
    }
    EXPECT_EQ(sink_->Lines(), want);
  }
}

TEST_F(CommanderTest, GivenStderrWriterMeansNoCapture) {
  // Because the caller takes stderr, nothing is captured: no file, an empty StderrFile, and no
  // stderrFileName or stderr attributes in the record.
  std::string prog = Script("prog", "printf oops >&2; exit 1");
  StringWriter err_out;
  auto r = factory_->NewCommander(prog)->Run(Within(20s), nullptr, nullptr, &err_out);
  ASSERT_FALSE(r);
  const ExitError* e = r.error().As<ExitError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->StderrFile, "");
  EXPECT_EQ(err_out.text, "oops");
  EXPECT_TRUE(SavedFiles().empty());
  EXPECT_EQ(sink_->Lines().back(),
            Head("ERROR", "command exited with an error", prog) +
                " stderrBytesWritten=4 stdinBytesRead=0 stdoutBytesWritten=0"
                " error=\"exit status 1\" exitCode=1");
}

TEST_F(CommanderTest, UnsavableErrorOutputLeavesNoPath) {
  // With the log directory gone the save fails, yet the run still returns its ExitError, with no
  // path, and the record keeps the excerpt.
  fs::remove(logs_);
  std::string prog = Script("prog", "printf oops >&2; exit 4");
  auto r = factory_->NewCommander(prog)->RunWithOptions(Within(20s), nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(IsErrorWith<ExitError>(Field(&ExitError::StderrFile, ""))));
  EXPECT_THAT(sink_->Lines().back(), ::testing::HasSubstr(" stderrFileName=\"\" stderr=oops"));
}

// The names a failure of `prog` may save its error output under, for every second
// from just before now to well past the end of a short run.
std::vector<std::string> CandidateNames(const std::string& prog) {
  // Thirty-three names, one per second from two seconds before now to thirty after, in the stamp
  // format the saver uses, so pre-made entries cover whichever second the failure falls in.
  std::vector<std::string> names;
  auto now = std::chrono::system_clock::now();
  for (int s = -2; s <= 30; ++s) {
    std::time_t t = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &local);
    names.push_back(prog + "-" + stamp + ".stderr");
  }
  return names;
}

// A link planted at the name the error output would take is never written through:
// the save fails, is reported, and the record of the failure has no file.
TEST_F(CommanderTest, APlantedNameIsReportedAndNotWrittenThrough) {
  // A file outside the log directory with known content and mode, to show that neither is changed
  // through a link.
  const std::string outside = dir_ + "/outside";
  std::ofstream(outside) << "precious";
  ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
  for (const std::string& name : CandidateNames("prog")) fs::create_symlink(outside, logs_ + "/" + name);
  std::string prog = Script("prog", "printf oops >&2; exit 4");
  auto r = factory_->NewCommander(prog)->RunWithOptions(Within(20s), nullptr);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().As<ExitError>(), nullptr);
  EXPECT_EQ(r.error().As<ExitError>()->StderrFile, "");
  std::ifstream in(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious");
  EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0644));
  auto lines = sink_->Lines();
  // Three records: start, the save failure, and the exit error.
  ASSERT_EQ(lines.size(), 3u);
  // The save failure is logged through the logger taken before the byte counts were added, so it
  // carries only args, name and the error.
  EXPECT_THAT(lines[1], ::testing::StartsWith(Head("ERROR", "save stderr", prog) + " error=\"create " + logs_ + "/prog-"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(".stderr: refused: symbolic link, not a regular file\""));
  EXPECT_THAT(lines[2], ::testing::HasSubstr(" stderrFileName=\"\" stderr=oops"));
}

// A name held by an earlier failure of the same program in the same second is kept,
// and this failure's output goes to the next free name.
TEST_F(CommanderTest, AnEarlierFailureInTheSameSecondIsKept) {
  // Every name the failure could take is occupied by an earlier file in mode 0600.
  const std::vector<std::string> names = CandidateNames("prog");
  for (const std::string& name : names) {
    std::ofstream(logs_ + "/" + name) << "earlier";
    ASSERT_EQ(::chmod((logs_ + "/" + name).c_str(), 0600), 0);
  }
  std::string prog = Script("prog", "printf now >&2; exit 4");
  auto r = factory_->NewCommander(prog)->RunWithOptions(Within(20s), nullptr);
  ASSERT_FALSE(r);
  const ExitError* e = r.error().As<ExitError>();
  ASSERT_NE(e, nullptr);
  // The new output gets ".1" before ".stderr", and the earlier files keep their content.
  EXPECT_THAT(e->StderrFile, MatchesRegex(logs_ + "/prog-[-0-9T]+\\.1\\.stderr"));
  std::ifstream in(e->StderrFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "now");
  EXPECT_EQ(fs::status(e->StderrFile).permissions(), fs::perms(0600));
  for (const std::string& name : names) {
    std::ifstream earlier(logs_ + "/" + name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier") << name;
  }
}

// A large error output is saved whole while the record keeps only its excerpt.
TEST_F(CommanderTest, LargeErrorOutputIsSavedWhole) {
  // Eight MiB of 'e' (8388608 bytes) on stderr: the runner spools it to disk as it arrives rather
  // than holding it in memory.
  std::string prog = Script("prog", "head -c 8388608 /dev/zero | tr '\\0' e >&2; exit 1");
  auto r = factory_->NewCommander(prog)->RunWithOptions(Within(20s), nullptr);
  ASSERT_FALSE(r);
  const ExitError* e = r.error().As<ExitError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(fs::file_size(e->StderrFile), 8388608u);
  EXPECT_THAT(sink_->Lines().back(),
              ::testing::HasSubstr(" stderrBytesWritten=8388608 " ));
  // 8388608 minus the 40 bytes at each end leaves 8388528 omitted.
  EXPECT_THAT(sink_->Lines().back(),
              ::testing::EndsWith(" stderr=" + Shown(std::string(40, 'e') + "\n... omitting 8388528 bytes ...\n" +
                                                    std::string(40, 'e'))));
}

// Streams that throw (an allocation failure in the caller's writer or reader) end
// their copy with an error record; the process and the run go on.
class OutOfMemoryStreams : public sys::Reader, public sys::Writer {
 public:
  // Copy catches these, and the error's text reads "out of memory".
  errs::Result<size_t> Read(char*, size_t) override { throw std::bad_alloc(); }
  errs::Status Write(std::string_view) override { throw std::bad_alloc(); }
};

TEST_F(CommanderTest, AnExceptionInACopyIsLoggedNotFatal) {
  // The program reads its input to the end; once the stdin copy fails, the runner closes its end
  // of the pipe, so `cat` sees end of input and the program can finish.
  std::string prog = Script("prog", "cat >/dev/null; printf err >&2");
  OutOfMemoryStreams streams;
  auto r = factory_->NewCommander(prog)->Run(Within(20s), &streams, nullptr, &streams);
  ASSERT_TRUE(r) << r.error().Text();
  auto lines = sink_->Lines();
  // Start, two copy errors and finish; the copies run on separate threads, so their two records
  // are sorted before being compared.
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> copies = {lines[1], lines[2]};
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies[0], Head("ERROR", "read stderr", prog) + " error=\"out of memory\"");
  EXPECT_EQ(copies[1], Head("ERROR", "write stdin", prog) + " error=\"out of memory\"");
}

TEST_F(CommanderTest, StreamsAreForwarded) {
  // `cat` echoes the three input bytes to stdout, and "err" adds three more on stderr, so each
  // counter reads 3.
  std::string prog = Script("prog", "cat; printf err >&2");
  StringReader in("abc");
  StringWriter out, err_out;
  auto r = factory_->NewCommander(prog)->Run(Within(20s), &in, &out, &err_out);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(out.text, "abc");
  EXPECT_EQ(err_out.text, "err");
  EXPECT_EQ(sink_->Lines().back(),
            Head("DEBUG", "finish command execution", prog) +
                " stderrBytesWritten=3 stdinBytesRead=3 stdoutBytesWritten=3 executionTime=T");
}

// What the test binary prints when run as a program with kReportVariable set.
constexpr const char* kReportVariable = "COMMANDER_TEST_REPORT";

// "<ONLY>|<COMMANDER_TEST_INHERITED>|<leader or member>|<parent-death signal>|<NOTIFY_SOCKET or unset>"
std::string ReportOfThisProcess() {
  // Returns `none` when the variable is unset, which tells an empty value apart from an absent
  // NOTIFY_SOCKET.
  auto var = [](const char* name, const char* none) {
    const char* v = std::getenv(name);
    return std::string(v ? v : none);
  };
  // Stays -1 if prctl fails; a child spawned with the parent-death signal reports 9, SIGKILL on
  // Linux.
  int deathSignal = -1;
  ::prctl(PR_GET_PDEATHSIG, &deathSignal);
  // A process leads its group when its group id equals its own pid.
  return var("ONLY", "") + "|" + var("COMMANDER_TEST_INHERITED", "") + "|" +
         (::getpgid(0) == ::getpid() ? "leader" : "member") + "|" + std::to_string(deathSignal) + "|" +
         var("NOTIFY_SOCKET", "unset");
}

TEST_F(CommanderTest, EveryProgramLeadsAGroupDiesWithUsAndLacksTheNotifySocket) {
  // The test binary itself is the program; with the report variable set, its main prints the
  // report and exits.
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string report = std::string(kReportVariable) + "=1";
  // The first case's environment must list the report variable itself, since an explicit
  // environment replaces ours whole; without it the child would run the test suite.
  ASSERT_EQ(::setenv("COMMANDER_TEST_INHERITED", "yes", 1), 0);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "/run/manager/notify", 1), 0);
  ASSERT_EQ(::setenv(kReportVariable, "1", 1), 0);
  struct Case {
    std::optional<std::vector<std::string>> env;
    bool detached;
    std::string want;
  } cases[] = {
      {std::vector<std::string>{"ONLY=this", report}, false, "this||leader|9|unset"},
      {std::vector<std::string>{"NOTIFY_SOCKET=/run/given", report, "NOTIFY_SOCKET=@again"}, true,
       "||leader|9|unset"},
      {std::nullopt, false, "|yes|leader|9|unset"},
      {std::nullopt, true, "|yes|leader|9|unset"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    Options o;
    o.Env = c.env;
    o.Detached = c.detached;
    o.Stdout = &out;
    // The second case gives NOTIFY_SOCKET twice and neither reaches the child; the inherited cases
    // show COMMANDER_TEST_INHERITED arriving while NOTIFY_SOCKET is removed. Detached changes
    // nothing.
    auto r = factory_->NewCommander(self)->RunWithOptions(Within(20s), &o);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(out.text, c.want);
  }
  ::unsetenv(kReportVariable);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("COMMANDER_TEST_INHERITED");
}

// A program reached through an open directory runs there with the relative name as
// "$0", while the records keep naming it as the commander was told.
TEST_F(CommanderTest, AProgramInAnOpenDirectoryKeepsTheRecordedName) {
  fs::create_directory(dir_ + "/pkg");
  fs::create_directory(dir_ + "/pkg/helpers");
  // The script prints its $0 and its physical working directory, so the test can check the
  // relative name and the directory the program starts in.
  Script("pkg/helpers/install", "printf '%s|%s' \"$0\" \"$(pwd -P)\"");
  sys::Fd pkg(::open((dir_ + "/pkg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(pkg.valid());
  const std::string shown = "/shown/as/helpers/install";
  StringWriter out;
  Options o;
  o.Stdout = &out;
  // The descriptor is only borrowed: `pkg` keeps it open for the run and closes it after.
  o.Program = ProgramInDir{pkg.get(), "helpers/install"};
  auto r = factory_->NewCommander(shown)->RunWithOptions(Within(20s), &o);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(out.text, "helpers/install|" + fs::canonical(dir_ + "/pkg").string());
  EXPECT_THAT(sink_->Lines().at(0), StartsWith(Head("DEBUG", "start command execution", shown)));
}

TEST_F(CommanderTest, EndedContextKillsTheProgramAndIsReturned) {
  // `exec` makes the shell become sleep, so the group's SIGTERM ends the program itself, well
  // before the 15-second bound.
  std::string prog = Script("prog", "echo started; exec sleep 60");
  auto cancelled = ctx::WithCancel(Within(20s));
  CancelOnWrite canceller(cancelled.cancel);
  auto start = std::chrono::steady_clock::now();
  auto r = factory_->NewCommander(prog)->Run(cancelled.ctx, nullptr, &canceller, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(IsCanceledError()));
  EXPECT_THAT(r, HasError(Not(IsErrorWith<ExitError>())));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the program was not killed";
  // A cancelled run logs no error record, only the start.
  EXPECT_THAT(sink_->Lines(), ElementsAre(Head("DEBUG", "start command execution", prog)));

  auto deadline = ctx::WithTimeout(ctx::Context::Background(), 100ms);
  // No output here, so nothing cancels early: the 100 ms deadline ends the run, and its error is
  // returned.
  auto d = factory_->NewCommander(prog)->Run(deadline.ctx, nullptr, nullptr, nullptr);
  ASSERT_FALSE(d);
  EXPECT_THAT(d, HasError(IsDeadlineExceededError()));
}

// Whether `pid` ends (or has ended) within `limit`, whoever its parent is.
bool EndsWithin(pid_t pid, std::chrono::milliseconds limit) {
  // pidfd_open works on any process, not only our children; ESRCH means it is already gone, and
  // the descriptor turns readable when the process exits.
  sys::Fd watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!watch.valid()) return errno == ESRCH;
  pollfd p{watch.get(), POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

std::vector<pid_t> PidsIn(const std::string& file) {
  std::vector<pid_t> pids;
  std::ifstream in(file);
  // Reads whitespace-separated pids; a missing file gives none.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

// A cancelled program's group gets SIGTERM, then SIGKILL at the deadline, when
// the runner also stops waiting on pipes that a process outside the group holds.
TEST_F(CommanderTest, ACancelledProgramTakesItsGroupAlongAndNeverHoldsTheCaller) {
  const std::string pids = dir_ + "/pids", escaped = dir_ + "/escaped";
  struct Case {
    std::string name;
    std::string body;  // notes in `pids` what must end, in `escaped` what leaves the group
    std::chrono::seconds atLeast;  // from the cancel to the return
    std::chrono::seconds below;
    std::string stderrText;
    bool feedInput = false;  // endlessly
  } cases[] = {
      // The program is gone at once; its child holds the output.
      {"a background child holds the output", "sleep 30 &\necho $! >> " + pids + "\necho started; exit 3", 0s, 3s,
       ""},
      // The child says "started" once it runs a program of its own: a SIGTERM
      // between its fork and its exec would meet the shell's trap and be lost.
      {"the program ends on SIGTERM in its own way",
       "trap 'echo terminated >&2; exit 3' TERM\nsh -c 'echo $$ $PPID >> " + pids +
           "; echo started; exec sleep 30' &\nwait",
       0s, 3s, "terminated\n"},
      // An ignored SIGTERM is inherited by the child: only SIGKILL ends them.
      {"both ignore SIGTERM", "trap '' TERM\nsleep 30 &\necho $! $$ >> " + pids + "\necho started\nwait", 4s,
       15s, ""},
      // Out of reach of the group's signals, it holds the input unread and the
      // output; it says "started" itself once it is out.
      {"a child in a session of its own holds every stream",
       "echo $$ >> " + pids + "\nexec 3<&0\nsetsid sh -c 'echo $$ >> " + escaped +
           "; echo started; exec sleep 30' <&3 3<&- &\nwait",
       4s, 15s, "", true},
  };
  // Also where the kernel has no pidfd, and a thread watches the program.
  for (const bool withoutPidfd : {false, true}) {
    proc::testing::ScopedKernelWithoutPidfd kernel(withoutPidfd);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (withoutPidfd ? ", without pidfd" : ""));
      fs::remove(pids);
      fs::remove(escaped);
      std::string prog = Script("prog", c.body);
      // Fifty seconds leaves room for the cases that must wait out the SIGKILL grace before the
      // run returns.
      auto cancelled = ctx::WithCancel(Within(50s));
      CancelOnWrite canceller(cancelled.cancel);
      EndlessReader endless;
      StringWriter err_out;
      auto r = factory_->NewCommander(prog)->Run(cancelled.ctx, c.feedInput ? &endless : nullptr, &canceller,
                                                 &err_out);
      // Measured from the first write, when the cancel happened; the cases that ignore SIGTERM
      // must wait most of the five-second grace, hence at least 4s.
      const auto took = std::chrono::steady_clock::now() - canceller.firstWrite();
      EXPECT_THAT(r, HasError(IsCanceledError()));
      EXPECT_GE(took, c.atLeast);
      EXPECT_LT(took, c.below);
      EXPECT_EQ(err_out.text, c.stderrText);
      // Every pid noted as inside the group must be gone soon after the run returns.
      for (pid_t pid : PidsIn(pids)) EXPECT_TRUE(EndsWithin(pid, 5s)) << "process " << pid << " outlived the run";
      // The escaped process is outside the group's signals, so the test ends it itself.
      for (pid_t pid : PidsIn(escaped)) ::kill(pid, SIGKILL);
      // No error record follows the start: copies that give up end as if their stream had ended.
      EXPECT_THAT(sink_->Lines().back(), MatchesRegex(".*msg=\"start command execution\".*"));
    }
  }
}

TEST_F(CommanderTest, ContextEndedBeforeStartReturnsItsError) {
  auto cancelled = ctx::WithCancel(ctx::Context::Background());
  // The context ends before the run starts, so the start record is logged, the context error is
  // returned and nothing is spawned.
  cancelled.cancel();
  std::string prog = Script("prog", "exit 0");
  auto r = factory_->NewCommander(prog)->RunWithOptions(cancelled.ctx, nullptr);
  ASSERT_FALSE(r);
  EXPECT_THAT(r, HasError(IsCanceledError()));
  EXPECT_THAT(sink_->Lines(), ElementsAre(Head("DEBUG", "start command execution", prog)));
}

TEST_F(CommanderTest, ACommanderRunsAtMostOnce) {
  auto missing = factory_->NewCommander("no-such-program-here");
  auto first = missing->Run(Within(20s), nullptr, nullptr, nullptr);
  ASSERT_FALSE(first);
  std::string not_found = "exec: \"no-such-program-here\": executable file not found in $PATH";
  // The PATH lookup fails inside Spawn, which logs "start process"; the second call is refused
  // without any record.
  EXPECT_EQ(first.error().Text(), not_found);
  auto second = missing->Run(Within(20s), nullptr, nullptr, nullptr);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Text(), "command already started");
  EXPECT_THAT(sink_->Lines(),
              ElementsAre("level=DEBUG msg=\"start command execution\" args=[] name=no-such-program-here",
                          "level=ERROR msg=\"start process\" args=[] name=no-such-program-here error=" +
                              Shown(not_found)));

  std::string marker = dir_ + "/ran";
  auto once = factory_->NewCommander(Script("prog", "echo x >> " + marker));
  std::vector<std::future<errs::Status>> calls;
  // Four threads race for the same commander; only one compare-exchange of started_ from 0 can
  // win, so exactly one runs and the rest are refused.
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      return once->RunWithOptions(Within(20s), nullptr);
    }));
  }
  int ran = 0;
  for (auto& f : calls) {
    auto r = f.get();
    if (r) {
      ++ran;
    } else {
      EXPECT_EQ(r.error().Text(), "command already started");
    }
  }
  EXPECT_EQ(ran, 1);
  // Start is refused too once a run has claimed the commander, and the marker shows a single run.
  EXPECT_FALSE(once->Start(Within(20s)));
  std::ifstream in(marker);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x\n");
}

TEST_F(CommanderTest, CopyFailuresAreLoggedNotReturned) {
  // The program reads 10 bytes and stops reading; the endless stdin copy then fails with EPIPE,
  // which main's SIGPIPE handler turns into an error instead of ending the test process.
  std::string prog = Script("prog", "head -c 10 >/dev/null; printf hi");
  EndlessReader endless;
  FailingWriter failing;
  auto r = factory_->NewCommander(prog)->Run(Within(20s), &endless, &failing, nullptr);
  ASSERT_TRUE(r) << r.error().Text();
  auto lines = sink_->Lines();
  ASSERT_EQ(lines.size(), 4u);
  std::vector<std::string> copies = {lines[1], lines[2]};
  std::sort(copies.begin(), copies.end());
  EXPECT_EQ(copies[0], Head("ERROR", "read stdout", prog) + " error=\"disk on fire\"");
  EXPECT_EQ(copies[1], Head("ERROR", "write stdin", prog) + " error=\"write: broken pipe\"");
  // How many input bytes got into the pipe before it broke varies, so only the form of that
  // counter is checked; the failed stdout writes count nothing.
  EXPECT_THAT(lines[3], MatchesRegex(".*finish command execution.* stderrBytesWritten=0 "
                                     "stdinBytesRead=[0-9]+ stdoutBytesWritten=0 .*"));
}

TEST_F(CommanderTest, StartLeavesTheProgramRunningAlone) {
  std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening for reading with O_NONBLOCK does not wait for a writer, so the FIFO is ready before
  // the program starts.
  sys::Fd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  std::string prog = Script("prog", "printf $$ > " + fifo + "; exec sleep 60");

  auto start = std::chrono::steady_clock::now();
  auto r = factory_->NewCommander(prog)->Start(Within(20s));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

  pollfd p{reader.get(), POLLIN, 0};
  // The program writes its pid once it runs; up to 20 seconds are allowed for that.
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buf[32] = {};
  ASSERT_GT(::read(reader.get(), buf, sizeof buf - 1), 0);
  pid_t pid = std::atoi(buf);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::getpgid(pid), pid);
  // Start sends error output to the null device instead of capturing it.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");
  EXPECT_EQ(::kill(pid, 0), 0) << "the program lives on";
  ::kill(pid, SIGKILL);
  EXPECT_THAT(sink_->Lines(), ElementsAre(Head("DEBUG", "start command execution", prog)));
}

}  // namespace
}  // namespace orvane::commander

// Does nothing; main installs it for SIGPIPE.
void IgnoreSignal(int) {}

int main(int argc, char** argv) {
  // Checked first, so a copy of this binary spawned by a test prints its report without running
  // any tests.
  if (std::getenv(orvane::commander::kReportVariable) != nullptr) {
    std::fputs(orvane::commander::ReportOfThisProcess().c_str(), stdout);
    return 0;
  }
  // As the launcher does: a write into a closed pipe fails with EPIPE instead
  // of ending the process, and exec'd programs still get the default back.
  struct sigaction sa{};
  sa.sa_handler = IgnoreSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
