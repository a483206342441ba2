// What the end-to-end tests of the launcher share: a fresh sandbox per test,
// fake daemons installed where runtarn looks for them, and the texts runtarn
// writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/sandbox/sandbox.h"

namespace tarn::testing {

// Where fake daemons leave the notes that tests wait on.
inline constexpr std::string_view kDaemonStarted = "/tmp/daemon-started";
inline constexpr std::string_view kDaemonPids = "/tmp/daemon-pids";

// Notes for FakeDaemon: that it started; its pid.
inline constexpr std::string_view kNoteStarted = "echo started >> /tmp/daemon-started\n";
inline constexpr std::string_view kNotePid = "echo \"$$\" >> /tmp/daemon-pids\n";

// A note of how it was started: its name, its arguments and the version it was
// given, with `also` (shell words, such as "uid=$(id -u)") before the version.
inline std::string NoteHowStarted(std::string_view also = "") {
  std::string words = also.empty() ? "" : std::string(also) + " ";
  return "echo \"$(basename \"$0\") $* " + words + "version=$RUNTARN_VERSION\" >> /tmp/daemon-started\n";
}

// A daemon that runs `notes` (shell lines), then idles until SIGTERM, which
// runs `onTerm`. The trap is set before any note: a test signals as soon as it
// sees one, and the shell's default for SIGTERM would end the daemon otherwise.
inline std::string FakeDaemon(std::string_view notes = kNoteStarted, std::string_view onTerm = "exit 0") {
  return "#!/bin/sh\ntrap '" + std::string(onTerm) + "' TERM\n" + std::string(notes) +
         "while :; do sleep 0.05; done\n";
}

// The usage text the launcher prints for a help flag or a bad command line.
inline constexpr std::string_view kUsage =
    "Usage of runtarn:\n"
    "  -overlay\n"
    "    \tbecome the daemon by overlaying the executable\n"
    "  -privilege-separation\n"
    "    \trun the daemon as an unprivileged user (default true)\n"
    "  -version\n"
    "    \tprint version and exit\n";

// The start of every record: local time with milliseconds and zone.
inline constexpr std::string_view kRecordTime =
    R"(time=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{2}:[0-9]{2}))";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Options for a run that sees this uptime (check HaveTimeNamespaces() first).
inline StartOptions Uptime(std::chrono::seconds s) {
  StartOptions o;
  o.uptime = s;
  return o;
}

// A fresh sandbox for every test, skipped with the reason where sandboxes cannot run.
class E2ETest : public SandboxTest {
 protected:
  // A derived SetUp goes on only when `!IsSkipped() && !HasFatalFailure()`.
  void SetUp() override {
    SandboxTest::SetUp();
    if (IsSkipped()) return;
    sb_.emplace();
    ASSERT_TRUE(sb_->Ok());
  }

  Sandbox& sb() { return *sb_; }
  // The launcher's log as it stands, "" while there is none.
  std::string Log() { return sb().TryReadFile(kLogFile).value_or(""); }

  // The same script as the daemon and as its privileged helper.
  [[nodiscard]] bool InstallDaemon(std::string_view script) {
    return sb().WriteFile("/usr/libexec/tarn/tarn", script, 0755) &&
           sb().WriteFile("/usr/libexec/tarn/tarnsuper", script, 0755);
  }

  // The package directories in /tmp, by name.
  std::set<std::string> PackageDirs() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sb().HostPath("/tmp"), ec)) {
      const std::string name = e.path().filename();
      if (name.starts_with("tarn") && e.is_directory()) names.insert(name);
    }
    return names;
  }

  std::optional<Sandbox> sb_;
};

}  // namespace tarn::testing
