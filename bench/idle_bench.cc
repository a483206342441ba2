// Measures the installed runtarn against a program that links the same shared
// libraries and does nothing (the floor), both inside one sandbox and in the
// same run, so that only runtarn's own cost shows in the difference:
//
//   idle_bench idle RUNTARN FLOOR OWNERS SECONDS
//       runtarn supervises a quiet daemon (installed already, so no download),
//       the floor sleeps beside it; after start-up both are watched for SECONDS:
//       wake-ups (context switches of every thread), threads, RSS and PSS, and
//       where runtarn's memory above the floor lies, mapping by mapping.
//       OWNERS lists "<library path>\t<which direct dependencies pull it in>".
//   idle_bench startup RUNTARN FLOOR RUNS
//       `--version` of each, RUNS times, interleaved, inside the sandbox:
//       medians of the wall-clock and CPU time.
//
// RUNTARN and FLOOR are programs on the host; both are copied into the sandbox.
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sandbox/sandbox.h"

namespace {

using namespace std::chrono_literals;
using tarn::testing::Process;
using tarn::testing::Sandbox;

constexpr std::string_view kFloorPath = "/usr/sbin/runtarn-floor";
constexpr std::string_view kBenchPath = "/usr/libexec/idle_bench";
// A daemon that only waits, and ends cleanly when asked to.
constexpr std::string_view kQuietDaemon = "#!/bin/sh\ntrap 'exit 0' TERM\nsleep infinity >/dev/null 2>&1 &\nwait\n";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// --- What a process holds ------------------------------------------------------

struct Usage {
  long long rssKiB = 0, pssKiB = 0;
};

struct Snapshot {
  Usage total;
  int threads = 0;
  long long switches = 0;  // voluntary and involuntary, all threads
};

long long field(const std::string& text, std::string_view name) {
  size_t at = text.find(std::string("\n") + std::string(name));
  if (at == std::string::npos) return 0;
  return std::atoll(text.c_str() + at + 1 + name.size());
}

Snapshot snapshot(pid_t pid) {
  Snapshot s;
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string rollup = "\n" + readFile(proc + "/smaps_rollup");
  s.total = {field(rollup, "Rss:"), field(rollup, "Pss:")};
  if (DIR* d = ::opendir((proc + "/task").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string status = "\n" + readFile(proc + "/task/" + e->d_name + "/status");
      s.switches += field(status, "voluntary_ctxt_switches:") + field(status, "nonvoluntary_ctxt_switches:");
      ++s.threads;
    }
    ::closedir(d);
  }
  return s;
}

// RSS and PSS by what is mapped (a file, [heap], [stack], or [anon]); the
// program's own file is "[program]".
std::map<std::string, Usage> byMapping(pid_t pid, std::string_view program) {
  std::map<std::string, Usage> out;
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/smaps"));
  std::string line, name;
  while (std::getline(in, line)) {
    const size_t dash = line.find('-');
    const bool header = dash != std::string::npos && dash > 0 &&
                        line.find_first_not_of("0123456789abcdef") == dash;
    if (header) {
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields >> std::ws, name);
      if (name.empty()) name = "[anon]";
      if (name == program) name = "[program]";
    } else if (line.starts_with("Rss:")) {
      out[name].rssKiB += std::atoll(line.c_str() + 4);
    } else if (line.starts_with("Pss:")) {
      out[name].pssKiB += std::atoll(line.c_str() + 4);
    }
  }
  return out;
}

std::map<std::string, std::string> readOwners(const std::string& path) {
  std::map<std::string, std::string> owners;
  std::istringstream in(readFile(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) owners[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return owners;
}

double mib(long long kib) { return static_cast<double>(kib) / 1024.0; }

// Processes other than `except` whose mappings name `library`.
int othersMapping(std::string_view library, std::initializer_list<pid_t> except) {
  int n = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0 || pid == ::getpid() || std::find(except.begin(), except.end(), pid) != except.end()) continue;
      if (readFile("/proc/" + std::to_string(pid) + "/maps").find(library) != std::string::npos) ++n;
    }
    ::closedir(d);
  }
  return n;
}

// --- The sandbox -----------------------------------------------------------------

bool install(Sandbox& sb, const std::string& hostFile, std::string_view path) {
  std::string content = readFile(hostFile);
  if (content.empty()) {
    std::fprintf(stderr, "cannot read %s\n", hostFile.c_str());
    return false;
  }
  return sb.WriteFile(path, content, 0755);
}

int idle(const std::string& runtarn, const std::string& floor, const std::string& ownersFile, int seconds) {
  ::setenv("RUNTARN_BINARY", runtarn.c_str(), 1);
  Sandbox sb;
  if (!sb.Ok() || !install(sb, floor, kFloorPath) ||
      !sb.WriteFile("/usr/libexec/tarn/tarn", kQuietDaemon, 0755) ||
      !sb.WriteFile("/usr/libexec/tarn/tarnsuper", kQuietDaemon, 0755)) {
    return 1;
  }
  tarn::testing::StartOptions forever{.hardTimeout = std::chrono::seconds(seconds + 300)};
  // The floor first: library pages it maps are shared when runtarn gives back
  // what it alone holds, as they would be with any other user of the libraries.
  Process base = sb.Spawn({std::string(kFloorPath)}, forever);
  if (!base.Started()) return 1;
  std::this_thread::sleep_for(1s);
  Process run = sb.Start({}, forever);
  if (!run.WaitForLog("msg=\"child started\"", 60s)) return 1;
  const int coMappers = othersMapping("/libfyaml.", {run.Pid(), base.Pid()});
  std::this_thread::sleep_for(2s);  // both past start-up

  const Snapshot r0 = snapshot(run.Pid()), f0 = snapshot(base.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const Snapshot r1 = snapshot(run.Pid()), f1 = snapshot(base.Pid());
  if (run.Ended() || base.Ended()) {
    std::fprintf(stderr, "a program ended while it was measured\n%s", run.StderrSoFar().c_str());
    return 1;
  }
  const auto rMaps = byMapping(run.Pid(), tarn::testing::kRuntarnPath);
  const auto fMaps = byMapping(base.Pid(), kFloorPath);

  std::printf("idle over %d s, after start-up:\n\n", seconds);
  std::printf("| program | threads | wake-ups in %d s | RSS (KiB) | PSS (KiB) |\n|---|---|---|---|---|\n", seconds);
  auto row = [&](const char* name, const Snapshot& a, const Snapshot& b) {
    std::printf("| %s | %d | %lld | %lld | %lld |\n", name, b.threads, b.switches - a.switches, b.total.rssKiB,
                b.total.pssKiB);
  };
  row("runtarn", r0, r1);
  row("floor", f0, f1);
  const long long dRss = r1.total.rssKiB - f1.total.rssKiB, dPss = r1.total.pssKiB - f1.total.pssKiB;
  std::printf("\nruntarn above the floor: RSS %+lld KiB (%.2f MiB, ratio %.3f), PSS %+lld KiB (%.2f MiB, ratio %.3f)\n",
              dRss, mib(dRss), static_cast<double>(r1.total.rssKiB) / static_cast<double>(f1.total.rssKiB), dPss,
              mib(dPss), static_cast<double>(r1.total.pssKiB) / static_cast<double>(f1.total.pssKiB));
  std::printf("goal: at most 1024 KiB above the floor in RSS and PSS, 0 wake-ups\n");
  std::printf("other processes on the machine mapping libfyaml when runtarn gave back its start-up pages: %d\n"
              "(pages of the configuration parser that one of them maps stay mapped in runtarn)\n",
              coMappers);

  // Where runtarn's own cost lies: every mapping that differs by 8 KiB or more.
  std::printf("\nwhere runtarn differs from the floor (KiB):\n\n| mapping | RSS runtarn | RSS floor | PSS runtarn | PSS floor |\n|---|---|---|---|---|\n");
  std::map<std::string, std::pair<Usage, Usage>> both;
  for (const auto& [name, u] : rMaps) both[name].first = u;
  for (const auto& [name, u] : fMaps) both[name].second = u;
  for (const auto& [name, p] : both) {
    const auto& [r, f] = p;
    if (std::abs(r.rssKiB - f.rssKiB) < 8 && std::abs(r.pssKiB - f.pssKiB) < 8) continue;
    std::printf("| %s | %lld | %lld | %lld | %lld |\n", name.c_str(), r.rssKiB, f.rssKiB, r.pssKiB, f.pssKiB);
  }

  // What the floor is made of, by which of runtarn's direct dependencies pull each library in.
  const auto owners = readOwners(ownersFile);
  struct Group {
    Usage usage;
    std::string members;
  };
  std::map<std::string, Group> byOwner;
  for (const auto& [name, u] : fMaps) {
    if (u.rssKiB == 0) continue;
    auto it = owners.find(name);
    std::string owner = it != owners.end() ? it->second : name.starts_with("/") ? "other files" : "the program's own";
    Group& g = byOwner[owner];
    g.usage.rssKiB += u.rssKiB;
    g.usage.pssKiB += u.pssKiB;
    std::string member = name.substr(name.rfind('/') + 1);
    member = member.substr(0, member.find(".so"));
    g.members += (g.members.empty() ? "" : " ") + member;
  }
  std::vector<std::pair<std::string, Group>> sorted(byOwner.begin(), byOwner.end());
  std::sort(sorted.begin(), sorted.end(),
            [](auto& a, auto& b) { return a.second.usage.rssKiB > b.second.usage.rssKiB; });
  std::printf("\nthe floor by the direct dependencies whose trees hold each library (KiB):\n\n"
              "| pulled in by | RSS | PSS | what |\n|---|---|---|---|\n");
  for (const auto& [owner, g] : sorted) {
    std::printf("| %s | %lld | %lld | %s |\n", owner.c_str(), g.usage.rssKiB, g.usage.pssKiB, g.members.c_str());
  }

  run.Signal(SIGTERM);
  auto ended = run.Wait(60s);
  base.Signal(SIGKILL);
  base.Wait(10s);
  if (ended.exitCode == 0) return 0;
  std::fprintf(stderr, "runtarn ended with %d on SIGTERM:\n%s", ended.exitCode, ended.stderrText.c_str());
  return 1;
}

// --- Start-up ----------------------------------------------------------------------

struct Timing {
  double wallMs = 0, cpuMs = 0;
};

double ms(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// Runs `path --version` once with its output discarded; false unless it exits 0.
bool timeVersion(const char* path, Timing& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(path), const_cast<char*>("--version"), nullptr};
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0) {
    if (errno != EINTR) return false;
  }
  ::clock_gettime(CLOCK_MONOTONIC, &t1);
  out.wallMs = static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
  out.cpuMs = ms(ru.ru_utime) + ms(ru.ru_stime);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Inside the sandbox: both programs in turn, the first of each pair alternating.
int timeInside(const char* runtarn, const char* floor, int runs) {
  std::vector<double> rWall, fWall, rCpu, fCpu, ratios;
  for (int i = 0; i < runs; ++i) {
    Timing r, f;
    bool ok = i % 2 ? timeVersion(floor, f) && timeVersion(runtarn, r) : timeVersion(runtarn, r) && timeVersion(floor, f);
    if (!ok) {
      std::fprintf(stderr, "--version failed in run %d\n", i);
      return 1;
    }
    rWall.push_back(r.wallMs), fWall.push_back(f.wallMs), rCpu.push_back(r.cpuMs), fCpu.push_back(f.cpuMs);
    ratios.push_back(r.wallMs / f.wallMs);
  }
  std::printf("| program | median wall (ms) | median CPU (ms) |\n|---|---|---|\n");
  std::printf("| runtarn --version | %.3f | %.3f |\n", median(rWall), median(rCpu));
  std::printf("| floor --version | %.3f | %.3f |\n", median(fWall), median(fCpu));
  std::printf("\n%d interleaved runs each; runtarn / floor: wall %.3f (median of the pairs' ratios %.3f), CPU %.3f\n",
              runs, median(rWall) / median(fWall), median(ratios), median(rCpu) / median(fCpu));
  std::printf("goal: wall ratio at most 1.1\n");
  return 0;
}

int startup(const std::string& runtarn, const std::string& floor, int runs) {
  ::setenv("RUNTARN_BINARY", runtarn.c_str(), 1);
  Sandbox sb;
  if (!sb.Ok() || !install(sb, floor, kFloorPath) || !install(sb, "/proc/self/exe", kBenchPath)) return 1;
  std::printf("start-up, `--version`, inside the sandbox:\n\n");
  std::fflush(stdout);
  tarn::testing::StartOptions o{.hardTimeout = std::chrono::seconds(600)};
  Process p = sb.Spawn({std::string(kBenchPath), "time-inside", std::string(tarn::testing::kRuntarnPath),
                        std::string(kFloorPath), std::to_string(runs)},
                       o);
  auto r = p.Wait(std::chrono::seconds(600));
  std::fputs(r.stdoutText.c_str(), stdout);
  std::fputs(r.stderrText.c_str(), stderr);
  return r.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv, argv + argc);
  // Harness failures are reported the way the end-to-end tests report them.
  ::testing::InitGoogleTest(&argc, argv);
  if (a.size() == 6 && a[1] == "idle") return idle(a[2], a[3], a[4], std::atoi(a[5].c_str()));
  if (a.size() == 5 && a[1] == "startup") return startup(a[2], a[3], std::atoi(a[4].c_str()));
  if (a.size() == 5 && a[1] == "time-inside") return timeInside(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s idle RUNTARN FLOOR OWNERS SECONDS | startup RUNTARN FLOOR RUNS\n", argv[0]);
  return 2;
}
