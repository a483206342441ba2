// Many threads writing through one rotating writer with a small limit, while
// the writer is closed and reopened under them and the clock stands still:
// every record ends up exactly once, in order, and no file or name is reused.
// Also run under ThreadSanitizer.
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/rotfile/rotfile.h"

namespace orvane::rotfile {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kRecords = 100000;
constexpr int64_t kLimit = 16 << 10;
// Each writer closes the file under the others this often, which also stops
// and restarts the background worker.
constexpr int kCloseEvery = 25000;

std::string Record(int thread, int i) {
  // Lengths vary, so rotations fall at uneven places.
  return fmt::format("{} {:06d} {}\n", thread, i, std::string(static_cast<size_t>(i % 11), 'x'));
}

std::string ReadAll(const std::filesystem::path& p) {
  if (p.extension() == ".gz") {
    gzFile f = gzopen(p.c_str(), "rb");
    if (f == nullptr) return "<cannot open>";
    std::string out;
    char buf[1 << 16];
    int n;
    while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    if (n < 0) out += "<corrupt>";
    gzclose(f);
    return out;
  }
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(RotFileStress, EightWritersLoseAndRepeatNothing) {
  std::string tmpl = ::testing::TempDir() + "rotfile-stress-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  std::atomic<int> tidyErrors{0};
  {
    // A clock standing still: every rotation falls in the same millisecond,
    // so each backup name must come from the writer's own bookkeeping.
    const Clock::time_point t0 = Clock::time_point(1741940813589ms);
    Writer w({.fileName = dir / "app.log",
              .maxSize = kLimit,
              .backups = 1 << 20,  // keep them all
              .compress = true,
              .now = [t0] { return t0; },
              .onTidyError = [&tidyErrors](const errs::Error&) { ++tidyErrors; }});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&w, &failures, t] {
        for (int i = 0; i < kRecords; ++i) {
          if (!w.Write(Record(t, i))) ++failures;
          if (i % kCloseEvery == kCloseEvery - 1 && !w.Close()) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(w.Close());
  }
  EXPECT_EQ(tidyErrors.load(), 0);

  // Rotated files, oldest first (the stamps sort as text), then the current one.
  std::map<std::string, std::filesystem::path> byStamp;
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename();
    if (name == "app.log") continue;
    ASSERT_TRUE(name.starts_with("app-") && (name.ends_with(".log") || name.ends_with(".log.gz"))) << name;
    std::string stamp = name.substr(4, 23);
    EXPECT_TRUE(byStamp.emplace(stamp, e.path()).second) << "two backups of one stamp: " << name;
  }
  for (auto& [_, p] : byStamp) files.push_back(p);
  files.push_back(dir / "app.log");
  EXPECT_GT(files.size(), 400u) << "too few rotations to stress anything";

  std::vector<int> next(kThreads, 0);  // each thread's records come in order
  size_t total = 0;
  for (const auto& p : files) {
    std::string text = ReadAll(p);
    EXPECT_LE(text.size(), static_cast<size_t>(kLimit)) << p;
    EXPECT_TRUE(text.ends_with('\n')) << p;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      int t = -1, i = -1;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &t, &i), 2) << p << ": " << line;
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(line + "\n", Record(t, i)) << p;
      // A repeated or lost record, or one out of order, shows here.
      ASSERT_EQ(i, next[t]) << "thread " << t << " in " << p;
      ++next[t];
      ++total;
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kThreads) * kRecords);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvane::rotfile
