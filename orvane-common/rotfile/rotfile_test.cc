#include "orvane-common/rotfile/rotfile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvane::rotfile {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// 2025-03-14T08:26:53.589Z
const Clock::time_point kT0 = Clock::time_point(1741940813589ms);

class RotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "rotfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    file_ = dir_ + "/logs/app.log";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Options Opts(int64_t maxSize, int backups, bool compress) {
    return Options{.fileName = file_, .maxSize = maxSize, .backups = backups, .compress = compress};
  }

  // Rotated files, oldest first (their stamps sort as text).
  std::vector<std::string> Backups() const {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir_ + "/logs")) {
      std::string name = e.path().filename();
      if (name != "app.log") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::string file_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0) out += "<corrupt>";
  gzclose(f);
  return out;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The writer's background workers now running in this process.
std::vector<pid_t> Workers() {
  std::vector<pid_t> out;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    if (ReadFile(e.path() / "comm") == std::string(kWorkerName) + "\n") {
      out.push_back(std::stoi(e.path().filename()));
    }
  }
  return out;
}

// A joined thread leaves /proc a moment after pthread_join returns, so the
// list is allowed a short while to settle; a thread that was never joined
// stays forever.
std::vector<pid_t> SettledWorkers() {
  auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<pid_t> left = Workers();
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    left = Workers();
  }
  return left;
}

TEST(BackupName, StampGoesBeforeTheLastExtension) {
  struct Case { const char* file; const char* want; };
  for (auto c : {Case{"/var/log/tarn/runtarn.log", "/var/log/tarn/runtarn-2025-03-14T08-26-53.589.log"},
                 {"/l/tarnsuper.stdout", "/l/tarnsuper-2025-03-14T08-26-53.589.stdout"},
                 {"/l.d/noext", "/l.d/noext-2025-03-14T08-26-53.589"},
                 {"/l/a.b.c", "/l/a.b-2025-03-14T08-26-53.589.c"}}) {
    EXPECT_EQ(Writer::BackupName(c.file, kT0), c.want);
  }
  EXPECT_EQ(Writer::BackupName("/l/x.log", Clock::time_point(1741940813000ms + 7ms)),
            "/l/x-2025-03-14T08-26-53.007.log");
}

TEST_F(RotFile, NoFileEverExceedsTheLimitAndNothingIsLost) {
  constexpr int64_t kMax = 100;
  std::string all;
  std::vector<size_t> lengths;
  {
    Writer w(Opts(kMax, 1000, false));
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
      size_t len = 1 + rng() % kMax;
      std::string rec(len, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(w.Write(rec)) << i;
      all += rec;
      lengths.push_back(len);
    }
  }
  std::string joined;
  std::vector<std::string> files = Backups();
  files.push_back("app.log");
  for (size_t i = 0; i < files.size(); ++i) {
    std::string content = ReadFile(dir_ + "/logs/" + files[i]);
    EXPECT_LE(content.size(), static_cast<size_t>(kMax)) << files[i];
    EXPECT_FALSE(content.empty()) << files[i];
    joined += content;
  }
  EXPECT_EQ(joined, all);
  EXPECT_GT(files.size(), 100u);
}

TEST_F(RotFile, RotatesAnExistingFileOnlyWhenTheFirstRecordWouldReachTheLimit) {
  struct Case { size_t existing, record; bool rotates; };
  for (auto c : {Case{90, 10, true}, {90, 9, false}, {0, 100, true}, {0, 99, false}}) {
    SCOPED_TRACE(::testing::Message() << c.existing << "+" << c.record);
    std::filesystem::remove_all(dir_ + "/logs");
    std::filesystem::create_directories(dir_ + "/logs");
    std::ofstream(file_) << std::string(c.existing, 'o');
    Writer w(Opts(100, 10, false));
    ASSERT_TRUE(w.Write(std::string(c.record, 'n')));
    if (c.rotates) {
      ASSERT_THAT(Backups(), SizeIs(1));
      EXPECT_EQ(ReadFile(dir_ + "/logs/" + Backups()[0]), std::string(c.existing, 'o'));
      EXPECT_EQ(ReadFile(file_), std::string(c.record, 'n'));
    } else {
      EXPECT_THAT(Backups(), SizeIs(0));
      EXPECT_EQ(ReadFile(file_), std::string(c.existing, 'o') + std::string(c.record, 'n'));
    }
  }
}

TEST_F(RotFile, AnOpenFileFillsUpToTheLimitExactly) {
  Writer w(Opts(100, 10, false));
  ASSERT_TRUE(w.Write(std::string(90, 'a')));
  ASSERT_TRUE(w.Write(std::string(10, 'b')));
  EXPECT_THAT(Backups(), SizeIs(0));
  ASSERT_TRUE(w.Write("c"));
  ASSERT_THAT(Backups(), SizeIs(1));
  EXPECT_EQ(ReadFile(dir_ + "/logs/" + Backups()[0]).size(), 100u);
  EXPECT_EQ(ReadFile(file_), "c");
}

TEST_F(RotFile, RefusesARecordLongerThanTheLimit) {
  Writer w(Opts(100, 10, false));
  EXPECT_FALSE(w.Write(std::string(101, 'x')));
  EXPECT_FALSE(std::filesystem::exists(file_));
  ASSERT_TRUE(w.Write(std::string(100, 'y')));
  EXPECT_FALSE(w.Write(std::string(101, 'x')));
  EXPECT_EQ(ReadFile(file_), std::string(100, 'y'));
}

TEST_F(RotFile, RotationsInOneMillisecondNeverOverwriteABackup) {
  Options o = Opts(10, 100, false);
  o.now = [] { return kT0; };
  // A compressed backup of an earlier run holds the second stamp already.
  std::filesystem::create_directories(dir_ + "/logs");
  std::ofstream(dir_ + "/logs/app-2025-03-14T08-26-53.590.log.gz") << "earlier";
  Writer w(o);
  for (char c : std::string("abcd")) ASSERT_TRUE(w.Write(std::string(10, c)));
  EXPECT_THAT(Backups(), ElementsAre("app-2025-03-14T08-26-53.589.log",
                                     "app-2025-03-14T08-26-53.590.log.gz",
                                     "app-2025-03-14T08-26-53.591.log",
                                     "app-2025-03-14T08-26-53.592.log"));
  EXPECT_EQ(ReadFile(dir_ + "/logs/app-2025-03-14T08-26-53.589.log"), std::string(10, 'a'));
  EXPECT_EQ(ReadFile(dir_ + "/logs/app-2025-03-14T08-26-53.590.log.gz"), "earlier");
  EXPECT_EQ(ReadFile(dir_ + "/logs/app-2025-03-14T08-26-53.591.log"), std::string(10, 'b'));
  EXPECT_EQ(ReadFile(dir_ + "/logs/app-2025-03-14T08-26-53.592.log"), std::string(10, 'c'));
  EXPECT_EQ(ReadFile(file_), std::string(10, 'd'));
}

TEST_F(RotFile, TwelveRotationsLeaveTheTenNewestCompressed) {
  Options o = Opts(100, 10, true);
  auto t = std::make_shared<Clock::time_point>(kT0);
  o.now = [t] { return *t += 1s; };
  // Files that only look similar are not the writer's to remove.
  std::filesystem::create_directories(dir_ + "/logs");
  for (const char* other : {"app-2025-03-14T08-26-53.58.log", "app-notes.log", "other.log.gz",
                            "app-2025-03-14T08-26-53.589.log.bak"}) {
    std::ofstream(dir_ + "/logs/" + other) << "keep";
  }
  Writer w(o);
  for (int i = 0; i <= 12; ++i) ASSERT_TRUE(w.Write(std::string(100, static_cast<char>('a' + i))));
  ASSERT_TRUE(w.WaitIdle(30s));

  std::vector<std::string> gz;
  std::regex rotated(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log(\.gz)?)");
  for (const std::string& name : Backups()) {
    std::smatch m;
    if (!std::regex_match(name, m, rotated)) continue;
    if (m[1].matched) {
      gz.push_back(name);
    } else {
      ADD_FAILURE() << "left uncompressed: " << name;
    }
  }
  ASSERT_THAT(gz, SizeIs(10));
  // The rotations carried records a..l away; the oldest two fell off the end.
  for (size_t i = 0; i < gz.size(); ++i) {
    EXPECT_EQ(Gunzip(dir_ + "/logs/" + gz[i]), std::string(100, static_cast<char>('c' + i))) << gz[i];
  }
  for (const char* other : {"app-2025-03-14T08-26-53.58.log", "app-notes.log", "other.log.gz",
                            "app-2025-03-14T08-26-53.589.log.bak"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_ + "/logs/" + other)) << other;
  }
}

TEST_F(RotFile, NewFileIsPrivateAndARotationKeepsModeAndOwner) {
  mode_t old = ::umask(0);
  Writer w(Opts(10, 10, true));
  ASSERT_TRUE(w.Write("0123456789"));
  EXPECT_EQ(ModeOf(file_), 0600u);
  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(file_.c_str(), 4242, 4343), 0);
  }

  // The carried-over bits must not depend on the umask either.
  ::umask(077);
  ASSERT_TRUE(w.Write("next"));
  ASSERT_TRUE(w.WaitIdle(30s));
  ::umask(old);
  EXPECT_EQ(ModeOf(file_), 0640u);
  ASSERT_THAT(Backups(), SizeIs(1));
  std::string backup = dir_ + "/logs/" + Backups()[0];
  EXPECT_TRUE(backup.ends_with(".gz"));
  EXPECT_EQ(ModeOf(backup), 0640u);
  if (root) {
    for (const std::string& p : {file_, backup}) {
      struct stat st{};
      ASSERT_EQ(::stat(p.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 4242u) << p;
      EXPECT_EQ(st.st_gid, 4343u) << p;
    }
  }
}

TEST_F(RotFile, CreatesMissingDirectories) {
  file_ = dir_ + "/a/b/c/app.log";
  Writer w(Opts(100, 10, false));
  ASSERT_TRUE(w.Write("x"));
  EXPECT_EQ(ReadFile(file_), "x");
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c") & 0777 & ~0755, 0u);
}

TEST_F(RotFile, WriteAfterCloseReopensAndRestartsTheWorker) {
  Writer w(Opts(10, 10, true));
  ASSERT_TRUE(w.Write("one\n"));
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Close());
  ASSERT_TRUE(w.Write("two\n"));
  EXPECT_EQ(ReadFile(file_), "one\ntwo\n");
  ASSERT_TRUE(w.Write("three\n"));
  ASSERT_TRUE(w.WaitIdle(30s));
  ASSERT_THAT(Backups(), SizeIs(1));
  EXPECT_EQ(Gunzip(dir_ + "/logs/" + Backups()[0]), "one\ntwo\n");
}

TEST_F(RotFile, CloseJoinsTheWorkerAndLeavesNoHalfCompressedFile) {
  constexpr int64_t kMax = 4 << 20;
  Writer w(Opts(kMax, 10, true));
  std::mt19937 rng(1);
  std::string big(kMax, '\0');
  for (char& c : big) c = static_cast<char>('a' + rng() % 26);  // compresses slowly
  ASSERT_TRUE(w.Write(big));
  ASSERT_TRUE(w.Write("after"));
  EXPECT_THAT(Workers(), SizeIs(1));
  ASSERT_TRUE(w.Close());
  EXPECT_THAT(SettledWorkers(), IsEmpty());

  // Whether Close caught the compression or not, the backup is whole in exactly one form.
  ASSERT_THAT(Backups(), SizeIs(1));
  std::string backup = dir_ + "/logs/" + Backups()[0];
  EXPECT_EQ(backup.ends_with(".gz") ? Gunzip(backup) : ReadFile(backup), big);

  // The next worker finishes what the closed one left.
  ASSERT_TRUE(w.Write("more"));
  ASSERT_TRUE(w.WaitIdle(30s));
  ASSERT_THAT(Backups(), SizeIs(1));
  EXPECT_TRUE(Backups()[0].ends_with(".gz"));
  EXPECT_EQ(Gunzip(dir_ + "/logs/" + Backups()[0]), big);
}

TEST_F(RotFile, CloseAfterABurstLeavesOnlyTheNewestBackups) {
  Writer w(Opts(10, 2, true));
  constexpr int kWrites = 300;
  auto record = [](int i) { return fmt::format("{:09d}\n", i); };
  for (int i = 0; i < kWrites; ++i) ASSERT_TRUE(w.Write(record(i)));
  ASSERT_TRUE(w.Close());
  // Each backup is whole, compressed or not, and only the two newest remain.
  std::vector<std::string> backups = Backups();
  ASSERT_THAT(backups, SizeIs(2));
  for (int k = 0; k < 2; ++k) {
    std::string path = dir_ + "/logs/" + backups[k];
    EXPECT_EQ(path.ends_with(".gz") ? Gunzip(path) : ReadFile(path), record(kWrites - 3 + k)) << path;
  }
}

TEST_F(RotFile, AnIdleWorkerIsNeverWokenUp) {
  Writer w(Opts(10, 10, true));
  ASSERT_TRUE(w.Write("0123456789"));
  ASSERT_TRUE(w.Write("x"));
  ASSERT_TRUE(w.WaitIdle(30s));
  auto started = Workers();
  ASSERT_THAT(started, SizeIs(1));
  pid_t worker = started[0];
  auto switches = [worker] {
    std::string status = ReadFile(fmt::format("/proc/self/task/{}/status", worker));
    std::smatch m;
    EXPECT_TRUE(std::regex_search(status, m, std::regex("\\nvoluntary_ctxt_switches:\\s+(\\d+)")));
    return m.size() > 1 ? std::stol(m[1]) : -1;
  };
  long switchesBefore = switches();
  // Observing that nothing happens takes a little while. The worker may still
  // be on its way into the wait it was told about, hence one switch of slack;
  // a worker polling on a timer would show one per tick.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(switches() - switchesBefore, 1);
}

TEST_F(RotFile, ConcurrentWritersNeverInterleaveRecords) {
  constexpr int kThreads = 4, kLines = 2000;
  {
    Writer w(Opts(4096, 100000, false));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = fmt::format("writer={} line={} {}\n", t, i, std::string(i % 50, 'p'));
          ASSERT_TRUE(w.Write(line));
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  std::set<std::string> seen;
  std::regex shape("writer=(\\d) line=(\\d+) p*");
  std::vector<std::string> files = Backups();
  files.push_back("app.log");
  for (const std::string& f : files) {
    std::string content = ReadFile(dir_ + "/logs/" + f);
    EXPECT_LE(content.size(), 4096u);
    ASSERT_TRUE(content.ends_with('\n')) << f;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      EXPECT_TRUE(std::regex_match(line, shape)) << line;
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace orvane::rotfile
