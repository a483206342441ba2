/*
 * Unit tests of the rotating writer: backup naming, when a rotation happens, the limit on file
 * sizes, pruning and compression by the background worker, the worker's life across Close, a write
 * cut short by a full disk, and names planted by another user. Most tests build a Writer over a
 * fresh mkdtemp directory from the RotFile or PlantFixture fixture, write records, wait for the
 * worker with WaitIdle, then inspect the directory with plain file-system calls. When run as root,
 * the planting tests make names in forked children under the ids of nobody. They compare lstat
 * snapshots taken before and after, which proves that nothing outside the log directory changed
 * and that a planted name was neither followed nor altered.
 */
#include "orvane-common/rotfile/rotfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/errs/errs_testing.h"
#include "orvane-common/rotfile/small_disk_testing.h"

namespace orvane::rotfile {
namespace {

using ::orvane::errs::testing::HasError;
using ::orvane::errs::testing::IsErrorWith;
using ::testing::Property;

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// 2025-03-14T08:26:53.589Z
const Clock::time_point kT0 = Clock::time_point(1741940813589ms);

// Each test gets its own temporary directory. The file lies in a "logs" subdirectory that does not
// exist yet, so the first write also makes the writer create its directory.
class RotFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, hence the mutable string passed by data(). A
    // null return means no directory was made, and the test stops there.
    std::string tmpl = ::testing::TempDir() + "rotfile-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // logs is left uncreated; a test that needs files in it before the writer starts creates it
    // itself.
    file_ = dir_ + "/logs/app.log";
  }
  // Removes everything the test made, rotated and compressed files included, so tests cannot see
  // each other's leftovers.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // No clock, callbacks or mode are set, so the system clock and the default mode 0600 apply.
  Options Opts(int64_t maxSize, int backups, bool compress) {
    return Options{.fileName = file_, .maxSize = maxSize, .backups = backups, .compress = compress};
  }

  // Rotated files, oldest first (their stamps sort as text).
  std::vector<std::string> Backups() const {
    // Every name in logs except the current file goes into the list, decoys included, which is why
    // TwelveRotations filters the list with a regex. Only bare names are returned, so callers
    // prefix the directory.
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

// A file that cannot be opened reads as an empty string rather than failing, so tests compare
// contents and check existence separately.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a compressed backup through zlib. An unopenable file or a decoding error turns into marker
// text, so the comparison that follows fails with a readable difference.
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

// Masking with 07777 drops the file-type bits, so the result compares directly with literals like
// 0600. stat follows links, which suits the test's own files.
mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The writer's background workers now running in this process.
std::vector<pid_t> Workers() {
  // Every entry of /proc/self/task is one thread of this process. The worker is recognised by its
  // comm, which the kernel ends with a newline. The name fits the 15 characters comm holds, so it
  // is compared whole. The thread id is taken from the entry's directory name.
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
  // The deadline uses the steady clock, so clock changes do not stretch it. The loop yields rather
  // than sleeps and returns as soon as the list is empty; whatever is still listed at the deadline
  // is returned so that the caller's expectation fails.
  auto until = std::chrono::steady_clock::now() + 2s;
  std::vector<pid_t> left = Workers();
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    left = Workers();
  }
  return left;
}

// The stamp goes before the last dot of the final component only. A dot in a directory name
// ("/l.d/noext") is not taken as an extension, and with several dots ("a.b.c") only the last one
// counts. The 7 ms case shows that milliseconds are padded to three digits.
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

// The fixed seed makes the record lengths repeatable. The test checks three things: every file is
// non-empty, no file exceeds kMax, and the files joined oldest first equal everything written.
// Together these rule out loss, duplication and reordering.
TEST_F(RotFile, NoFileEverExceedsTheLimitAndNothingIsLost) {
  constexpr int64_t kMax = 100;
  std::string all;
  std::vector<size_t> lengths;
  {
    Writer w(Opts(kMax, 1000, false));
    std::mt19937 rng(7);
    for (int i = 0; i < 400; ++i) {
      // Lengths run from 1 to 100: a record may equal the limit but never exceed it, so every
      // Write must succeed. About 20,000 bytes in all need far more than the 100 files required.
      size_t len = 1 + rng() % kMax;
      std::string rec(len, static_cast<char>('a' + i % 26));
      ASSERT_TRUE(w.Write(rec)) << i;
      all += rec;
      lengths.push_back(len);
    }
  }
  std::string joined;
  std::vector<std::string> files = Backups();
  // The current file holds the newest bytes, so it goes last in the joined text.
  files.push_back("app.log");
  for (size_t i = 0; i < files.size(); ++i) {
    std::string content = ReadFile(dir_ + "/logs/" + files[i]);
    EXPECT_LE(content.size(), static_cast<size_t>(kMax)) << files[i];
    // No rotation may leave an empty backup, and the current file must hold at least the last
    // record.
    EXPECT_FALSE(content.empty()) << files[i];
    joined += content;
  }
  EXPECT_EQ(joined, all);
  EXPECT_GT(files.size(), 100u);
}

// The cases show how a file found on disk is judged. 90 existing bytes plus a 10-byte record make
// 100, which reaches the limit and rotates; 90 plus 9 makes 99 and appends. An empty existing file
// with a 100-byte record also rotates, into an empty backup, while 0 plus 99 appends. A file the
// writer itself opened behaves otherwise: see the next test.
TEST_F(RotFile, RotatesAnExistingFileOnlyWhenTheFirstRecordWouldReachTheLimit) {
  struct Case { size_t existing, record; bool rotates; };
  for (auto c : {Case{90, 10, true}, {90, 9, false}, {0, 100, true}, {0, 99, false}}) {
    SCOPED_TRACE(::testing::Message() << c.existing << "+" << c.record);
    // Each case starts from a fresh logs directory, so Backups counts only this case's rotation.
    std::filesystem::remove_all(dir_ + "/logs");
    std::filesystem::create_directories(dir_ + "/logs");
    // The file is written before the writer exists, so the writer finds it on its first open
    // instead of creating it.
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

// A file this writer opened may fill to exactly 100 bytes: 90 plus 10 stays put, and only the next
// byte rotates, which leaves a 100-byte backup and a current file holding just "c".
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

// A 101-byte record is refused before anything is opened, so the file does not exist yet. Once the
// file is full at 100 bytes, a second refusal neither rotates nor changes it.
TEST_F(RotFile, RefusesARecordLongerThanTheLimit) {
  Writer w(Opts(100, 10, false));
  EXPECT_FALSE(w.Write(std::string(101, 'x')));
  EXPECT_FALSE(std::filesystem::exists(file_));
  ASSERT_TRUE(w.Write(std::string(100, 'y')));
  EXPECT_FALSE(w.Write(std::string(101, 'x')));
  EXPECT_EQ(ReadFile(file_), std::string(100, 'y'));
}

// The clock stands at kT0 and the limit is 10, so four 10-byte writes give three rotations. The
// first rotation takes .589. The name .590 is taken by the planted .gz, so the next two rotations
// take .591 and .592. With compression off, the worker touches none of these backups.
TEST_F(RotFile, RotationsInOneMillisecondNeverOverwriteABackup) {
  Options o = Opts(10, 100, false);
  o.now = [] { return kT0; };
  // A compressed backup of an earlier run holds the second stamp already.
  std::filesystem::create_directories(dir_ + "/logs");
  // Only the compressed form of .590 exists, yet the plain name .590.log is skipped too: a stamp
  // counts as taken when either form is present.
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

// Every rotation gets its own stamp. Thirteen 100-byte writes make twelve rotations, carrying a to
// l; with backups set to 10, the oldest two go and ten compressed files remain.
TEST_F(RotFile, TwelveRotationsLeaveTheTenNewestCompressed) {
  Options o = Opts(100, 10, true);
  auto t = std::make_shared<Clock::time_point>(kT0);
  // Options is copied into the writer, so the lambda shares the time point through the pointer,
  // and each reading advances it by one second.
  o.now = [t] { return *t += 1s; };
  // Files that only look similar are not the writer's to remove.
  std::filesystem::create_directories(dir_ + "/logs");
  // The decoys are a stamp with two-digit milliseconds, a name with no stamp, another base name,
  // and a rotated name with an extra suffix; none may be removed or compressed.
  for (const char* other : {"app-2025-03-14T08-26-53.58.log", "app-notes.log", "other.log.gz",
                            "app-2025-03-14T08-26-53.589.log.bak"}) {
    std::ofstream(dir_ + "/logs/" + other) << "keep";
  }
  Writer w(o);
  for (int i = 0; i <= 12; ++i) ASSERT_TRUE(w.Write(std::string(100, static_cast<char>('a' + i))));
  ASSERT_TRUE(w.WaitIdle(30s));

  std::vector<std::string> gz;
  // The regex matches the whole name, so it selects exactly the rotated form, plain or compressed.
  const auto rotated =
      ::testing::MatchesRegex(R"(app-[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}-[0-9]{2}-[0-9]{2}\.[0-9]{3}\.log(\.gz)?)");
  for (const std::string& name : Backups()) {
    if (!::testing::Matches(rotated)(name)) continue;
    if (name.ends_with(".gz")) {
      gz.push_back(name);
    } else {
      ADD_FAILURE() << "left uncompressed: " << name;
    }
  }
  // The names sort oldest first, so the i-th one must decompress to 'c' + i.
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
  // A umask of 0 ensures that the 0600 seen next comes from the writer's mode and not from
  // masking.
  mode_t old = ::umask(0);
  Writer w(Opts(10, 10, true));
  ASSERT_TRUE(w.Write("0123456789"));
  EXPECT_EQ(ModeOf(file_), 0600u);
  bool root = ::geteuid() == 0;
  {
    // The mode is changed through a separate descriptor; the writer keeps its own descriptor on
    // the same inode, and the rotation reads the bits from there. The owner is changed only as
    // root, since only root may give a file away.
    orvane::sys::Fd f(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::fchmod(f.get(), 0640), 0);
    if (root) {
      ASSERT_EQ(::fchown(f.get(), 4242, 4343), 0);
    }
  }

  // The carried-over bits must not depend on the umask either.
  ::umask(077);
  // Four more bytes on a full 10-byte file rotate it. The new file and the compressed backup must
  // both keep 0640 and, as root, the ids 4242 and 4343, even under a umask of 077, which would
  // strip the group bit from a mode passed to open.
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

// Three directory levels are missing. The check passes when the last one has no permission bits
// beyond 0755, whatever the umask removed.
TEST_F(RotFile, CreatesMissingDirectories) {
  file_ = dir_ + "/a/b/c/app.log";
  Writer w(Opts(100, 10, false));
  ASSERT_TRUE(w.Write("x"));
  EXPECT_EQ(ReadFile(file_), "x");
  EXPECT_EQ(ModeOf(dir_ + "/a/b/c") & 0777 & ~0755, 0u);
}

// Both Close calls must succeed. The next write appends to the existing file instead of truncating
// it. "three\n" on top of 8 bytes exceeds 10 and rotates, and the restarted worker must compress
// the backup.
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
  // A 4 MiB record fills the file exactly. "after" then rotates it, and the worker starts
  // compressing 4 MiB, so Close is likely to land in the middle of the work. Exactly one worker
  // thread must be running beforehand, and none afterwards.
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
  // Each record is 10 bytes, exactly the limit, so each of the 299 writes after the first rotates.
  // With two backups kept, the survivors hold records 297 and 298, and the current file holds 299.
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
  // Writing 10 bytes and then 1 byte gives one rotation. After WaitIdle the worker should be
  // blocked with nothing to do.
  ASSERT_TRUE(w.Write("0123456789"));
  ASSERT_TRUE(w.Write("x"));
  ASSERT_TRUE(w.WaitIdle(30s));
  auto started = Workers();
  ASSERT_THAT(started, SizeIs(1));
  // The single worker's thread id, used to find its status file.
  pid_t worker = started[0];
  auto switches = [worker] {
    std::string status = ReadFile(fmt::format("/proc/self/task/{}/status", worker));
    // The leading newline stops the key from matching inside the "nonvoluntary_ctxt_switches"
    // line.
    const std::string_view key = "\nvoluntary_ctxt_switches:";
    const size_t at = status.find(key);
    EXPECT_NE(at, std::string::npos) << status;
    // EXPECT_NE already records a missing key; -1 keeps stol from being handed the rest of the
    // text at npos.
    return at == std::string::npos ? -1L : std::stol(status.substr(at + key.size()));
  };
  long switchesBefore = switches();
  // Observing that nothing happens takes a little while. The worker may still
  // be on its way into the wait it was told about, hence one switch of slack;
  // a worker polling on a timer would show one per tick.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(switches() - switchesBefore, 1);
}

// Opening tidies what an earlier run left, and starts no worker where there is
// nothing to tidy: an idle program keeps no housekeeping thread.
TEST_F(RotFile, OpeningStartsTheWorkerOnlyForLeftovers) {
  // workers is how many worker threads must be seen right after the first write; want is the
  // sorted backup list after WaitIdle.
  struct Case {
    const char* name;
    std::vector<std::string> left;  // rotated files already in the directory
    int backups;
    std::vector<std::string> want;
    size_t workers;
  };
  // Two stamps one millisecond apart, so b is the newer file.
  const std::string a = "app-2025-03-14T08-26-53.001.log", b = "app-2025-03-14T08-26-53.002.log";
  // No worker is started when nothing needs doing. A plain leftover starts one to compress it. Two
  // compressed files with backups set to 1 start one to remove the older.
  for (const Case& c : {Case{"nothing left", {}, 2, {}, 0},
                        Case{"compressed and within the limit", {a + ".gz"}, 2, {a + ".gz"}, 0},
                        Case{"uncompressed", {a}, 2, {a + ".gz"}, 1},
                        Case{"beyond the limit", {a + ".gz", b + ".gz"}, 1, {b + ".gz"}, 1}}) {
    SCOPED_TRACE(c.name);
    // Each case runs with and without a current file, so the rule holds whether the first write
    // opens a file or creates one.
    for (bool existing : {false, true}) {
      SCOPED_TRACE(existing ? "existing file" : "new file");
      std::filesystem::remove_all(dir_ + "/logs");
      std::filesystem::create_directories(dir_ + "/logs");
      // "old" is 3 bytes, within the limit of 100, so the worker may compress it.
      for (const std::string& name : c.left) std::ofstream(dir_ + "/logs/" + name) << "old";
      // "x" plus the "y" written next is 2 bytes, far below the limit, so a worker can only come
      // from the open, never from a rotation.
      if (existing) std::ofstream(file_) << "x";
      Writer w(Opts(100, c.backups, true));
      ASSERT_TRUE(w.Write("y"));
      EXPECT_THAT(Workers(), SizeIs(c.workers));
      ASSERT_TRUE(w.WaitIdle(30s));
      std::vector<std::string> want = c.want;
      EXPECT_EQ(Backups(), want);
      ASSERT_TRUE(w.Close());
    }
  }
}

TEST_F(RotFile, ConcurrentWritersNeverInterleaveRecords) {
  // Four threads write 2000 lines each, with 0 to 49 trailing 'p's, into files of 4096 bytes.
  constexpr int kThreads = 4, kLines = 2000;
  {
    Writer w(Opts(4096, 100000, false));
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&w, t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = fmt::format("writer={} line={} {}\n", t, i, std::string(i % 50, 'p'));
          // ASSERT inside the thread's lambda returns from the lambda only; gtest still records
          // the failure.
          ASSERT_TRUE(w.Write(line));
        }
      });
    }
    for (auto& t : ts) t.join();
  }
  std::set<std::string> seen;
  // MatchesRegex must match the whole line, so a line cut by another thread's record fails the
  // match.
  const auto shape = ::testing::MatchesRegex("writer=[0-9] line=[0-9]+ p*");
  std::vector<std::string> files = Backups();
  files.push_back("app.log");
  for (const std::string& f : files) {
    std::string content = ReadFile(dir_ + "/logs/" + f);
    EXPECT_LE(content.size(), 4096u);
    // A file must end with a newline: a record is never split between a backup and the next file.
    ASSERT_TRUE(content.ends_with('\n')) << f;
    std::istringstream in(content);
    for (std::string line; std::getline(in, line);) {
      EXPECT_THAT(line, shape);
      EXPECT_TRUE(seen.insert(line).second) << "twice: " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// --- A full disk ------------------------------------------------------------

TEST_F(RotFile, AWriteCutShortByAFullDiskIsTakenBack) {
  // SmallDisk supplies a 64 KiB file system under the test directory; where it cannot be set up,
  // the test is skipped and gives the reason.
  std::filesystem::create_directories(dir_ + "/disk");
  testing::SmallDisk disk(dir_ + "/disk", 64 << 10);
  if (!disk.Ok()) GTEST_SKIP() << disk.Why();
  const std::string file = disk.Path() + "/app.log";
  Writer w({.fileName = file, .maxSize = 1 << 20, .backups = 10, .compress = false});
  const std::string head(100, 'h');
  ASSERT_TRUE(w.Write(head));
  // Fill uses up the free space. The remaining 3996 bytes are the 4096-byte page holding the
  // 100-byte head minus those 100 bytes, so three 1000-byte records fit and the fourth stops after
  // 996 bytes.
  ASSERT_TRUE(disk.Fill());

  // The file's last page has room for 3996 more bytes: three records fit and
  // the fourth is cut short by the full disk.
  const std::string rec = std::string(999, 'r') + "\n";
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.Write(rec)) << i;
  auto s = w.Write(rec);
  ASSERT_FALSE(s);
  // The error is a WriteError of kind kWrite, and its errno is ENOSPC.
  EXPECT_THAT(s, HasError(IsErrorWith<WriteError>(Property(&WriteError::failure, Failure::kWrite))));
  EXPECT_EQ(s.error().Errno(), ENOSPC);
  // The file must end after the third record: the 996 bytes written by the failed fourth write
  // have been taken back. EXPECT_TRUE on == prints only the size on failure, instead of two 4 KiB
  // strings.
  EXPECT_TRUE(ReadFile(file) == head + rec + rec + rec) << ReadFile(file).size();
  // The disk is still full, so this write fails too and, like the last one, must leave the size
  // unchanged.
  ASSERT_FALSE(w.Write(rec)) << "still full";
  EXPECT_EQ(ReadFile(file).size(), head.size() + 3 * rec.size());

  ASSERT_TRUE(disk.Free());
  ASSERT_TRUE(w.Write("after\n"));
  // Once space is freed, the next record follows the third one directly, with no gap and no
  // leftover bytes.
  EXPECT_TRUE(ReadFile(file) == head + rec + rec + rec + "after\n") << ReadFile(file).size();
}

// --- Names planted in a directory another user can write --------------------

// A status of every file in a directory, without following links.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  // lstat describes a symbolic link itself, not its target. Contents are read only from regular
  // files, so taking a snapshot never opens a FIFO, which could block. st_mode keeps its type
  // bits, so a change of file type shows up as a different mode.
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    struct stat st{};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
    out[e.path().filename()] = fmt::format("mode={:o} uid={} gid={} content={}", st.st_mode, st.st_uid,
                                           st.st_gid, S_ISREG(st.st_mode) ? ReadFile(e.path()) : "");
  }
  return out;
}

// Runs `fn` in a child process as `user` (ourselves when null), and tells
// whether it returned true. `fn` may only make system calls.
bool RunAs(const std::pair<uid_t, gid_t>* user, const std::function<bool()>& fn) {
  // The child drops its supplementary groups and sets the gid before the uid, because once the uid
  // is no longer root the gid can no longer be changed. Exit code 2 means dropping privileges
  // failed, and 1 means fn returned false. _exit skips the exit handlers and stdio flushing
  // inherited from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    if (user && (::setgroups(0, nullptr) != 0 || ::setresgid(user->second, user->second, user->second) != 0 ||
                 ::setresuid(user->first, user->first, user->first) != 0)) {
      ::_exit(2);
    }
    ::_exit(fn() ? 0 : 1);
  }
  int status = 0;
  // pid > 0 rules out a failed fork before waitpid. Only a normal exit with status 0 counts as
  // success.
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// kFifoWithReader keeps a reader open, so a writer that opened the FIFO would not block and its
// bytes would reach that reader.
enum class Plant { kSymlink, kDanglingSymlink, kFifo, kFifoWithReader, kHardLink };
// kNextBackup is the name the next rotation would take; kGzOfABackup is the name the worker would
// write the compressed form of an existing backup to.
enum class Where { kNextBackup, kGzOfABackup };
// Who may make names in the log directory: only we (our 0755 directory), or
// another user too (nobody's directory when we are root, else mode 0777).
enum class Dir { kOnlyOurs, kOthersCanWrite };

// The log directory belongs to an unprivileged user (nobody, when we are root)
// who plants names there; beside it, a root-owned directory holds a file that
// must never change and where nothing may appear.
class PlantFixture : public ::testing::Test {
 protected:
  // Both subdirectories are 0755. As root, logs is handed to nobody, who can then make names in
  // it, while outside stays ours.
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "rotfile-plant-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    logs_ = dir_ + "/logs";
    outside_ = dir_ + "/outside";
    file_ = logs_ + "/app.log";
    ASSERT_EQ(::mkdir(logs_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside_.c_str(), 0755), 0);
    {
      sys::Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // mkdtemp makes the directory 0700; widening it to 0755 lets nobody reach logs inside it.
      ASSERT_EQ(::fchmod(d.get(), 0755), 0);
    }
    std::ofstream(outside_ + "/secret") << "root's secret\n";
    sys::Fd secret(::open((outside_ + "/secret").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::fchmod(secret.get(), 0640), 0);
    // Only root can give a directory away; otherwise user_ stays empty and every name is planted
    // by this process's own user.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      ASSERT_NE(pw, nullptr);
      user_ = std::make_pair(pw->pw_uid, pw->pw_gid);
      sys::Fd d(::open(logs_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ASSERT_EQ(::fchown(d.get(), user_->first, user_->second), 0);
    }
    // The baseline is taken once the secret is final; ExpectUntouched and several tests compare
    // outside against it.
    before_ = Snapshot(outside_);
  }
  void TearDown() override {
    // The FIFO reader is closed before the directory holding the FIFO is removed.
    reader_.Reset();
    std::filesystem::remove_all(dir_);
  }

  Options Opts() {
    // The clock is fixed at kT0, so backup names and set-aside stamps are known in advance.
    // onTidyError runs on the worker and takes mu_. onSetAside runs within Write on the test's own
    // thread, so it takes no lock.
    return Options{.fileName = file_,
                   .maxSize = 100,
                   .backups = 10,
                   .compress = true,
                   .now = [] { return kT0; },
                   .onTidyError =
                       [this](const errs::Error& e) {
                         std::lock_guard lock(mu_);
                         tidyErrors_.push_back(e);
                       },
                   .onSetAside = [this](const SetAside& a) { setAside_.push_back(a); }};
  }
  std::vector<errs::Error> TidyErrors() {
    // Returns a copy under the lock, because the worker may still report while the test reads.
    std::lock_guard lock(mu_);
    return tidyErrors_;
  }

  // Makes the log directory one of the kinds of Dir.
  void MakeLogDir(Dir d) {
    // kOnlyOurs takes the directory back from nobody and makes it 0755. kOthersCanWrite is already
    // met as root, since nobody owns the directory; otherwise mode 0777 lets any user make names.
    sys::Fd fd(::open(logs_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    if (d == Dir::kOnlyOurs) {
      ASSERT_EQ(::fchown(fd.get(), ::geteuid(), ::getegid()), 0);
      ASSERT_EQ(::fchmod(fd.get(), 0755), 0);
    } else if (!user_) {
      ASSERT_EQ(::fchmod(fd.get(), 0777), 0);
    }
  }

  // Plants `what` under `name` in the log directory, as its owner; a hard
  // link to a root-owned file only root may make (protected_hardlinks).
  void PlantAt(Plant what, const std::string& name) {
    // A hard link to the root-owned secret is made by this process itself; every other kind is
    // planted as nobody whenever nobody is available. The FIFO variants differ only in the reader
    // opened afterwards.
    const std::string path = logs_ + "/" + name;
    const std::string secret = outside_ + "/secret", missing = outside_ + "/created";
    const std::pair<uid_t, gid_t>* as = what == Plant::kHardLink || !user_ ? nullptr : &*user_;
    ASSERT_TRUE(RunAs(as, [&] {
      switch (what) {
        case Plant::kSymlink: return ::symlink(secret.c_str(), path.c_str()) == 0;
        case Plant::kDanglingSymlink: return ::symlink(missing.c_str(), path.c_str()) == 0;
        case Plant::kFifo:
        case Plant::kFifoWithReader: return ::mkfifo(path.c_str(), 0666) == 0;
        case Plant::kHardLink: return ::link(secret.c_str(), path.c_str()) == 0;
      }
      // Reached only for a value outside Plant; it makes the child exit with status 1.
      return false;
    })) << name;
    if (what == Plant::kFifoWithReader) {
      // Opening a FIFO to read blocks until a writer appears; O_NONBLOCK makes the open return at
      // once.
      reader_ = sys::Fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      ASSERT_TRUE(reader_.valid());
    }
    // planted_ remembers the planted name's snapshot, so ExpectUntouched can tell whether it was
    // altered.
    planted_ = Snapshot(logs_).at(name);
  }

  // Nothing changed or appeared outside, the planted name is as it was, and
  // a reader of a planted FIFO got nothing.
  void ExpectUntouched(const std::string& name) {
    // A read from the FIFO returns 0 when no writer has it open and -1 with EAGAIN when a writer
    // has it open but wrote nothing; any byte written through the FIFO would make it return 1.
    EXPECT_EQ(Snapshot(outside_), before_);
    auto now = Snapshot(logs_);
    EXPECT_TRUE(now.contains(name) && now[name] == planted_) << name;
    if (reader_.valid()) {
      char c;
      EXPECT_LE(::read(reader_.get(), &c, 1), 0);
    }
  }

  std::string dir_, logs_, outside_, file_;
  std::optional<std::pair<uid_t, gid_t>> user_;
  std::map<std::string, std::string> before_;
  std::string planted_;
  sys::Fd reader_;
  std::mutex mu_;
  std::vector<errs::Error> tidyErrors_;
  std::vector<SetAside> setAside_;  // only written within Write
  std::error_code ec_;
};

// The last component of a path, compared against names inside logs.
std::string Base(const std::string& path) { return std::filesystem::path(path).filename(); }

struct PlantCase {
  Plant what;
  Where where;
};

class Planted : public PlantFixture, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(Planted, IsRefusedNeverWrittenThrough) {
  const PlantCase c = GetParam();
  // The name a rotation at kT0 would take, and the name that is planted.
  const std::string oldBackup = Base(Writer::BackupName(file_, kT0));
  switch (c.where) {
    case Where::kNextBackup: {
      // 95 bytes plus the 10 written next make 105, which exceeds 100, so that write rotates. The
      // taken kT0 name is passed by, and the file goes to the kT0 + 1ms name instead.
      std::ofstream(file_) << std::string(95, 'o');
      PlantAt(c.what, oldBackup);
      Writer w(Opts());
      // The rotation passes the taken name by; the worker then finds the
      // planted name among the rotated files and refuses to compress it.
      ASSERT_TRUE(w.Write(std::string(10, 'n')));
      ASSERT_TRUE(w.WaitIdle(30s));
      const std::string next = Base(Writer::BackupName(file_, kT0 + 1ms));
      EXPECT_EQ(Gunzip(logs_ + "/" + next + ".gz"), std::string(95, 'o'));
      EXPECT_EQ(ReadFile(file_), std::string(10, 'n'));
      auto errors = TidyErrors();
      ASSERT_THAT(errors, SizeIs(1));
      ASSERT_NE(errors[0].As<WriteError>(), nullptr);
      EXPECT_EQ(errors[0].As<WriteError>()->failure(), Failure::kRefused) << errors[0].Text();
      // The report names the planted path in the form "open <path>: refused: <reason>".
      EXPECT_THAT(errors[0].Text(), HasSubstr("open " + logs_ + "/" + oldBackup + ": refused: "));
      ExpectUntouched(oldBackup);
      return;
    }
    case Where::kGzOfABackup: {
      // A real plain backup whose compressed name gets planted; the first write opens the file and
      // the worker tries to compress this backup.
      std::ofstream(logs_ + "/" + oldBackup) << "old\n";
      PlantAt(c.what, oldBackup + ".gz");
      Writer w(Opts());
      ASSERT_TRUE(w.Write("x"));
      ASSERT_TRUE(w.WaitIdle(30s));
      EXPECT_EQ(ReadFile(logs_ + "/" + oldBackup), "old\n") << "left for a later try";
      auto errors = TidyErrors();
      ASSERT_THAT(errors, SizeIs(1));
      // A .gz is made only under a free name, so even a dangling link at that name fails the
      // compression with EEXIST.
      EXPECT_EQ(errors[0].Errno(), EEXIST) << errors[0].Text();
      EXPECT_THAT(errors[0].Text(), HasSubstr(logs_ + "/" + oldBackup + ".gz"));
      ExpectUntouched(oldBackup + ".gz");
      return;
    }
  }
}

// The arrays are indexed by enum value, so they must follow the declaration order of Plant and
// Where.
std::string PlantCaseName(const ::testing::TestParamInfo<PlantCase>& p) {
  static const char* what[] = {"Symlink", "DanglingSymlink", "Fifo", "FifoWithReader", "HardLink"};
  static const char* where[] = {"AtTheNextBackup", "AtTheGzOfABackup"};
  return std::string(what[static_cast<int>(p.param.what)]) + where[static_cast<int>(p.param.where)];
}

std::vector<PlantCase> AllPlantCases() {
  // Every Plant for every Where: ten cases.
  std::vector<PlantCase> out;
  for (Where where : {Where::kNextBackup, Where::kGzOfABackup}) {
    for (Plant what : {Plant::kSymlink, Plant::kDanglingSymlink, Plant::kFifo, Plant::kFifoWithReader,
                       Plant::kHardLink}) {
      out.push_back({what, where});
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(RotFile, Planted, ::testing::ValuesIn(AllPlantCases()), PlantCaseName);

TEST_F(PlantFixture, ARefusedRotatedFileIsReportedOnceWhileItStays) {
  // A planted symbolic link bears the name of a rotation from an hour before, so the worker takes
  // it for an old rotated file.
  const std::string old = Base(Writer::BackupName(file_, kT0 - 1h));
  PlantAt(Plant::kSymlink, old);
  Writer w(Opts());
  for (char c : std::string("abcd")) {
    ASSERT_TRUE(w.Write(std::string(100, c)));  // each write after the first rotates
    ASSERT_TRUE(w.WaitIdle(30s));
  }
  // The first open and three rotations woke the worker four times, yet the name was reported only
  // once.
  ASSERT_THAT(TidyErrors(), SizeIs(1));
  // Gone and planted again, it is news again.
  ASSERT_EQ(::unlink((logs_ + "/" + old).c_str()), 0);
  // The worker runs once with the name gone and forgets it, so the name planted again afterwards
  // is reported anew.
  ASSERT_TRUE(w.Write(std::string(100, 'e')));
  ASSERT_TRUE(w.WaitIdle(30s));
  PlantAt(Plant::kSymlink, old);
  ASSERT_TRUE(w.Write(std::string(100, 'f')));
  ASSERT_TRUE(w.WaitIdle(30s));
  auto errors = TidyErrors();
  ASSERT_THAT(errors, SizeIs(2));
  EXPECT_EQ(errors[0].Text(), errors[1].Text());
  ExpectUntouched(old);
}

TEST_F(PlantFixture, AHardLinkSwappedInWhileTheFileIsOpenIsRotatedAwayUntouched) {
  // The writer opens the file and keeps it. The name is then replaced by a second link to the
  // secret.
  Writer w(Opts());
  ASSERT_TRUE(w.Write(std::string(60, 'a')));
  // Only root may link a root-owned file (protected_hardlinks); the owner of
  // the directory could rename ours away first.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  ASSERT_EQ(::link((outside_ + "/secret").c_str(), file_.c_str()), 0);
  const std::string backup = Base(Writer::BackupName(file_, kT0));
  // The link was made without PlantAt, so the expected snapshot is recorded here. The rotation
  // moves this link to the backup name, where ExpectUntouched looks for it.
  planted_ = Snapshot(logs_).at("app.log");

  // 60 plus 60 bytes exceed 100, so this write rotates: whatever stands at the name moves to the
  // kT0 backup name, and a new file takes its place.
  ASSERT_TRUE(w.Write(std::string(60, 'b')));
  ASSERT_TRUE(w.WaitIdle(30s));
  EXPECT_EQ(ReadFile(file_), std::string(60, 'b'));
  EXPECT_EQ(ModeOf(file_), 0600u) << "the bits of the file we had open, not of the planted one";
  auto errors = TidyErrors();
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0].Text(), HasSubstr("open " + logs_ + "/" + backup + ": refused: regular file with 2 links"));
  ExpectUntouched(backup);
}

// --- What stands at the file's name -----------------------------------------

enum class AtName { kOwnFile, kForeignFile, kSymlink, kDanglingSymlink, kFifo, kHardLink, kDirectory };
// kUsed writes into the file in place; kRenamedAside moves it to the foreign name and makes a new
// file; kRefused fails Write and changes nothing.
enum class Outcome { kUsed, kRenamedAside, kRefused };

struct NameCase {
  std::string name;
  AtName what;
  Dir dir;
  Outcome want;
  std::string reason;  // of a refusal or a renaming aside; "{user}" is nobody's uid
};

// gtest prints the case by its name in failure messages instead of dumping the struct's bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class AtTheFileName : public PlantFixture, public ::testing::WithParamInterface<NameCase> {
 protected:
  // Puts `what` at the file's name: as nobody where nobody can write (when we
  // are root), else as ourselves; a hard link to our own file outside.
  void PlantName(AtName what, Dir dir) {
    // Own and foreign regular files are made here; a foreign one is handed to nobody, which
    // happens only as root because the test skips otherwise. A hard link to the secret is also
    // made here. Links, FIFOs and directories are made through RunAs, as nobody only in a shared
    // directory when root.
    const std::pair<uid_t, gid_t>* as = dir == Dir::kOthersCanWrite && user_ ? &*user_ : nullptr;
    const std::string secret = outside_ + "/secret", missing = outside_ + "/created";
    const char* path = file_.c_str();
    bool ok = true;
    switch (what) {
      case AtName::kOwnFile:
      case AtName::kForeignFile:
        std::ofstream(file_) << "before\n";
        // The fixed mode 0644 lets kUsed check that the mode is kept. user_ is dereferenced only
        // for a foreign file.
        ok = ::chmod(path, 0644) == 0 && (what == AtName::kOwnFile || ::chown(path, user_->first, user_->second) == 0);
        break;
      case AtName::kHardLink: ok = ::link(secret.c_str(), path) == 0; break;
      default:
        ok = RunAs(as, [&] {
          if (what == AtName::kSymlink) return ::symlink(secret.c_str(), path) == 0;
          if (what == AtName::kDanglingSymlink) return ::symlink(missing.c_str(), path) == 0;
          if (what == AtName::kFifo) return ::mkfifo(path, 0666) == 0;
          return ::mkdir(path, 0777) == 0;
        });
    }
    ASSERT_TRUE(ok);
    planted_ = Snapshot(logs_).at("app.log");
    // The planted inode, owner and mode, used to prove that something was used in place or moved
    // intact.
    ASSERT_EQ(::lstat(path, &plantedSt_), 0);
  }

  struct stat plantedSt_{};
};

TEST_P(AtTheFileName, IsUsedRenamedAsideOrRefused) {
  const NameCase& c = GetParam();
  const bool foreign = c.what == AtName::kForeignFile;
  if (foreign && !user_) GTEST_SKIP() << "only root can give a file to another user";
  std::string reason = c.reason;
  if (auto at = reason.find("{user}"); at != std::string::npos) {
    // "{user}" becomes "<nobody's uid>, not of user <our euid>", giving for example "regular file
    // of user U, not of user 0" when run as root.
    reason.replace(at, 6, fmt::format("{}, not of user {}", user_->first, ::geteuid()));
  }
  MakeLogDir(c.dir);
  PlantName(c.what, c.dir);
  // The file's name, ".foreign-" and the kT0 stamp; the stamp is not moved before an extension,
  // unlike a rotated name.
  const std::string aside = "app.log.foreign-2025-03-14T08-26-53.589";
  Writer w(Opts());
  auto s = w.Write("record\n");

  switch (c.want) {
    // The same inode is appended to, and its owner and mode stay as the operator set them; nothing
    // is reported as set aside.
    case Outcome::kUsed: {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(ReadFile(file_), "before\nrecord\n");
      struct stat st{};
      ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, plantedSt_.st_ino);
      EXPECT_EQ(st.st_uid, plantedSt_.st_uid) << "an operator's choice of owner is kept";
      EXPECT_EQ(st.st_mode, plantedSt_.st_mode);
      EXPECT_THAT(setAside_, IsEmpty());
      break;
    }
    // The planted entry keeps its inode and snapshot under the foreign name. The new file is
    // regular, ours, 0600, and holds only the record. Then 7 plus 99 bytes exceed 100 and rotate:
    // the next file takes its bits and owner from our own file, and no second set-aside is
    // reported.
    case Outcome::kRenamedAside: {
      ASSERT_TRUE(s) << s.error().Text();
      auto now = Snapshot(logs_);
      ASSERT_TRUE(now.contains(aside));
      EXPECT_EQ(now[aside], planted_) << "moved as it was, never opened";
      struct stat st{};
      ASSERT_EQ(::lstat((logs_ + "/" + aside).c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, plantedSt_.st_ino);
      EXPECT_EQ(ReadFile(file_), "record\n");
      ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid());
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_THAT(setAside_, SizeIs(1));
      EXPECT_EQ(setAside_[0].path, file_);
      EXPECT_EQ(setAside_[0].renamedTo, logs_ + "/" + aside);
      EXPECT_EQ(setAside_[0].reason, reason);
      // The next rotation carries over the bits and owner of our own file.
      ASSERT_TRUE(w.Write(std::string(99, 'r')));
      EXPECT_EQ(ModeOf(file_), 0600u);
      ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, ::geteuid());
      ASSERT_TRUE(w.WaitIdle(30s));
      EXPECT_THAT(setAside_, SizeIs(1)) << "reported once";
      break;
    }
    // Write fails with kind kRefused and the exact text; the name is unchanged and nothing is
    // renamed aside.
    case Outcome::kRefused: {
      ASSERT_FALSE(s);
      EXPECT_THAT(s, HasError(IsErrorWith<WriteError>(Property(&WriteError::failure, Failure::kRefused))));
      EXPECT_EQ(s.error().Text(), "open " + file_ + ": refused: " + reason);
      EXPECT_EQ(Snapshot(logs_).at("app.log"), planted_);
      EXPECT_FALSE(Snapshot(logs_).contains(aside));
      EXPECT_THAT(setAside_, IsEmpty());
      break;
    }
  }
  EXPECT_EQ(Snapshot(outside_), before_);
  // A write through the dangling link would have created outside/created.
  EXPECT_FALSE(std::filesystem::exists(outside_ + "/created", ec_));
}

// In our own directory, any regular file with one link is used whoever owns it, and links, FIFOs
// and extra hard links are refused. In a shared directory only our own file is used, and
// everything else is renamed aside.
INSTANTIATE_TEST_SUITE_P(
    RotFile, AtTheFileName,
    ::testing::Values(
        NameCase{"OwnFileInOurDir", AtName::kOwnFile, Dir::kOnlyOurs, Outcome::kUsed, ""},
        NameCase{"ForeignFileInOurDir", AtName::kForeignFile, Dir::kOnlyOurs, Outcome::kUsed, ""},
        NameCase{"SymlinkInOurDir", AtName::kSymlink, Dir::kOnlyOurs, Outcome::kRefused,
                 "symbolic link, not a regular file"},
        NameCase{"FifoInOurDir", AtName::kFifo, Dir::kOnlyOurs, Outcome::kRefused, "FIFO, not a regular file"},
        NameCase{"HardLinkInOurDir", AtName::kHardLink, Dir::kOnlyOurs, Outcome::kRefused,
                 "regular file with 2 links"},
        NameCase{"OwnFileInSharedDir", AtName::kOwnFile, Dir::kOthersCanWrite, Outcome::kUsed, ""},
        NameCase{"ForeignFileInSharedDir", AtName::kForeignFile, Dir::kOthersCanWrite, Outcome::kRenamedAside,
                 "regular file of user {user}"},
        NameCase{"SymlinkInSharedDir", AtName::kSymlink, Dir::kOthersCanWrite, Outcome::kRenamedAside,
                 "symbolic link, not a regular file"},
        NameCase{"DanglingSymlinkInSharedDir", AtName::kDanglingSymlink, Dir::kOthersCanWrite,
                 Outcome::kRenamedAside, "symbolic link, not a regular file"},
        NameCase{"FifoInSharedDir", AtName::kFifo, Dir::kOthersCanWrite, Outcome::kRenamedAside,
                 "FIFO, not a regular file"},
        NameCase{"HardLinkInSharedDir", AtName::kHardLink, Dir::kOthersCanWrite, Outcome::kRenamedAside,
                 "regular file with 2 links"},
        NameCase{"DirectoryInSharedDir", AtName::kDirectory, Dir::kOthersCanWrite, Outcome::kRenamedAside,
                 "directory, not a regular file"}),
    [](const ::testing::TestParamInfo<NameCase>& p) { return p.param.name; });

// --- What the worker compresses ---------------------------------------------

struct PartCase {
  std::string name;
  bool foreign;     // the rotated file belongs to nobody
  int64_t size;     // made sparse with ftruncate beyond its text
  Dir dir;
  std::string refusal;  // empty: compressed; "{user}" is nobody's uid
};

// Lets gtest print the case by its name.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

class RotatedPart : public PlantFixture, public ::testing::WithParamInterface<PartCase> {};

TEST_P(RotatedPart, IsCompressedOnlyWhenItCouldBeOurs) {
  // A leftover rotated part from an hour before kT0 is found on the first open. It is compressed
  // unless it belongs to another user in a shared directory or is larger than maxSize, in any
  // directory. A refusal is reported once and leaves the part exactly as it was.
  const PartCase& c = GetParam();
  if (c.foreign && !user_) GTEST_SKIP() << "only root can give a file to another user";
  std::string refusal = c.refusal;
  if (auto at = refusal.find("{user}"); at != std::string::npos) {
    refusal.replace(at, 6, fmt::format("{}, not of user {}", user_->first, ::geteuid()));
  }
  MakeLogDir(c.dir);
  const std::string part = logs_ + "/" + Base(Writer::BackupName(file_, kT0 - 1h));
  std::ofstream(part) << "old part\n";
  // max with 9 keeps the 9-byte text whole when size is 0; a larger size extends the file with a
  // hole, without writing blocks.
  ASSERT_EQ(::truncate(part.c_str(), std::max<int64_t>(c.size, 9)), 0);
  if (c.foreign) {
    ASSERT_EQ(::chown(part.c_str(), user_->first, user_->second), 0);
  }
  // Its status, not its bytes: a sparse one is too large to read in a test.
  auto status = [&part] {
    struct stat st{};
    EXPECT_EQ(::lstat(part.c_str(), &st), 0);
    // Inode, size, blocks and modification time: any rewrite or replacement of the part would
    // change at least one of them.
    return fmt::format("ino={} size={} blocks={} mtime={}.{}", st.st_ino, st.st_size, st.st_blocks,
                       st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  const std::string before = status();

  Writer w(Opts());
  // Opening finds the part and wakes the worker; the rotations after wake it again.
  for (char r : std::string("abc")) {
    // The first write opens the file; the second and third are 100 bytes on a full file and
    // rotate, waking the worker twice more.
    ASSERT_TRUE(w.Write(std::string(100, r)));
    ASSERT_TRUE(w.WaitIdle(30s));
  }
  auto errors = TidyErrors();
  if (refusal.empty()) {
    EXPECT_THAT(errors, IsEmpty());
    EXPECT_EQ(Gunzip(part + ".gz"), "old part\n");
    EXPECT_FALSE(std::filesystem::exists(part, ec_));
    return;
  }
  ASSERT_THAT(errors, SizeIs(1)) << "reported once while it stays";
  EXPECT_THAT(errors[0], IsErrorWith<WriteError>(Property(&WriteError::failure, Failure::kRefused)));
  EXPECT_EQ(errors[0].Text(), "compress " + part + ": refused: " + refusal);
  EXPECT_EQ(status(), before) << "left alone";
  EXPECT_FALSE(std::filesystem::exists(part + ".gz", ec_));
}

// 4 GiB is beyond any 32-bit count, so the refusal text must carry the full 64-bit size,
// 4294967296.
constexpr int64_t kGiB = int64_t{1} << 30;
INSTANTIATE_TEST_SUITE_P(
    RotFile, RotatedPart,
    ::testing::Values(
        PartCase{"OursInOurDir", false, 0, Dir::kOnlyOurs, ""},
        PartCase{"OursInSharedDir", false, 0, Dir::kOthersCanWrite, ""},
        PartCase{"ForeignInOurDir", true, 0, Dir::kOnlyOurs, ""},
        PartCase{"ForeignInSharedDir", true, 0, Dir::kOthersCanWrite, "regular file of user {user}"},
        PartCase{"SparseInOurDir", false, 4 * kGiB, Dir::kOnlyOurs,
                 "4294967296 bytes, more than a rotated file holds (100)"},
        PartCase{"ForeignSparseInSharedDir", true, 4 * kGiB, Dir::kOthersCanWrite,
                 "4294967296 bytes, more than a rotated file holds (100)"},
        PartCase{"OneByteTooLarge", false, 101, Dir::kOnlyOurs, "101 bytes, more than a rotated file holds (100)"}),
    [](const ::testing::TestParamInfo<PartCase>& p) { return p.param.name; });

// --- The directory is held, not looked up by name ----------------------------

TEST_F(PlantFixture, TheWorkerTidiesTheDirectoryTheWriterHoldsNotItsName) {
  // The writer opens its directory with the first write. The directory is then renamed, and a link
  // to outside takes its name.
  Writer w(Opts());
  ASSERT_TRUE(w.Write(std::string(60, 'a')));
  // The directory moves away and a link to another takes its name.
  const std::string moved = dir_ + "/moved";
  ASSERT_EQ(::rename(logs_.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), logs_.c_str()), 0);
  // Each 60-byte write on top of 60 bytes rotates. With the clock fixed, the backups take kT0, kT0
  // + 1ms and kT0 + 2ms, and all of them land compressed in the moved directory.
  for (char c : std::string("bcd")) {
    ASSERT_TRUE(w.Write(std::string(60, c)));  // each one rotates
    ASSERT_TRUE(w.WaitIdle(30s));
  }
  EXPECT_EQ(Snapshot(outside_), before_);
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(moved)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre(Base(Writer::BackupName(file_, kT0)) + ".gz",
                                 Base(Writer::BackupName(file_, kT0 + 1ms)) + ".gz",
                                 Base(Writer::BackupName(file_, kT0 + 2ms)) + ".gz", "app.log"));
}

TEST_F(PlantFixture, ADirectoryRemovedWhileHeldIsResolvedAgainSafely) {
  // The first write leaves the writer holding logs. Then the parent is opened to every user, and
  // logs is removed while still held.
  Writer w(Opts());
  ASSERT_TRUE(w.Write(std::string(60, 'a')));
  // Another user can rename entries of the parent: a link it puts at the
  // directory's name is never followed.
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  std::filesystem::remove_all(logs_);
  // A link to outside is planted at the directory's name, by nobody when we are root.
  ASSERT_TRUE(RunAs(user_ ? &*user_ : nullptr, [&] { return ::symlink(outside_.c_str(), logs_.c_str()) == 0; }));
  // 60 plus 60 bytes exceed 100, so this write rotates. Finding the held directory removed, the
  // writer looks the name up again, refuses the link, and reports kRefused with the path of logs.
  auto s = w.Write(std::string(60, 'b'));  // rotates, and finds the directory gone
  ASSERT_FALSE(s);
  EXPECT_THAT(s, HasError(IsErrorWith<WriteError>(Property(&WriteError::failure, Failure::kRefused))));
  EXPECT_THAT(s.error().Text(), HasSubstr(logs_));
  EXPECT_EQ(Snapshot(outside_), before_);

  // Gone again, the directory is made again where it belongs.
  ASSERT_EQ(::unlink(logs_.c_str()), 0);
  // With the link gone, the directory is made again with mode 0755. The file in it holds only this
  // record: the 'a' bytes went with the removed directory, and the failed 'b' write left nothing.
  ASSERT_TRUE(w.Write(std::string(60, 'c')));
  EXPECT_EQ(ReadFile(file_), std::string(60, 'c'));
  struct stat st{};
  ASSERT_EQ(::lstat(logs_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(Snapshot(outside_), before_);
}

}  // namespace
}  // namespace orvane::rotfile
