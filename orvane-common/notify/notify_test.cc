/*
 * Tests Notifier against a receiving socket that plays the service manager. Cases cover each
 * addressing form, the longest included, and status text being cleaned and cut. Others cover the
 * socket's descriptor flags, bad NOTIFY_SOCKET values, receivers that are gone or of the wrong
 * kind, full queues, silence after the stop, and a permission error in a child running as another
 * user. Each test gets a fresh temporary directory.
 */
#include "orvane-common/notify/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvane-common/notify/notify_testing.h"

namespace orvane::notify {
namespace {

using namespace std::chrono_literals;
using sys::Fd;

using testing::Receiver;

// The process id and a counter keep abstract names apart across test processes and calls; the
// leading "@" makes Open treat the value as abstract.
std::string UniqueAbstractName() {
  static std::atomic<int> n{0};
  return "@orvane-notify-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X's inside the string's buffer, so tmpl then holds the name of the
    // directory it made.
    std::string tmpl = ::testing::TempDir() + "notify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // On failure the error is recorded and a notifier that sends nothing is returned, so the test
  // goes on and fails on its own checks.
  static Notifier MustOpen(std::string_view value) {
    auto n = Notifier::Open(value);
    EXPECT_TRUE(n) << n.error().Text();
    if (!n) return Notifier();
    EXPECT_TRUE(n->Enabled());
    return std::move(*n);
  }

  std::string dir_;
};

// The ways NOTIFY_SOCKET names a socket, the longest ones included: a wrong
// address length reaches another abstract name, or none.
enum class Addressing { kPath, kLongestPath, kAbstract, kLongestAbstract };

class NotifyAddressTest : public NotifyTest, public ::testing::WithParamInterface<Addressing> {
 protected:
  std::string Value() {
    constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
    switch (GetParam()) {
      case Addressing::kPath: return dir_ + "/notify";
      // The path fills all of sun_path but one byte, which is kept for the terminating NUL. With
      // 108 bytes of sun_path, as on Linux, a 31-byte prefix gets 76 'p's, giving 107 bytes. A
      // prefix leaving no room gives "", and the test skips.
      case Addressing::kLongestPath: {
        std::string prefix = dir_ + "/";
        if (prefix.size() >= kRoom - 1) return "";
        return prefix + std::string(kRoom - 1 - prefix.size(), 'p');
      }
      case Addressing::kAbstract: return UniqueAbstractName();
      // The name fills all of sun_path, because its '@' becomes the leading NUL and nothing
      // terminates it.
      case Addressing::kLongestAbstract: {
        std::string name = UniqueAbstractName();
        return name + std::string(kRoom - name.size(), 'a');
      }
    }
    return "";
  }
};

TEST_P(NotifyAddressTest, EachMessageArrivesAsOneDatagramInOrder) {
  const std::string value = Value();
  if (value.empty()) GTEST_SKIP() << "the temporary directory's name is too long for this case";
  Receiver manager(value);
  Notifier n = MustOpen(value);

  EXPECT_TRUE(n.Ready());
  EXPECT_TRUE(n.Status("installing tarn 1.4.2"));
  EXPECT_TRUE(n.Status("running tarnsuper (pid 4711)"));
  EXPECT_TRUE(n.Status("pausing 40s after 3 failures"));
  // Send passes the line feed on unchanged, unlike Status.
  EXPECT_TRUE(n.Send("STATUS=x\nSTOPPING=1"));
  EXPECT_TRUE(n.Stopping("stopping", 21s));

  std::vector<std::string> got;
  // Seven datagrams are expected: Ready, three statuses, the raw Send, and two from Stopping. The
  // second of Stopping's carries 21 s as 21000000 microseconds.
  for (int i = 0; i < 7; ++i) {
    auto m = manager.Next();
    ASSERT_TRUE(m) << "datagram " << i << " did not arrive";
    got.push_back(*m);
  }
  EXPECT_THAT(got, ::testing::ElementsAre("READY=1", "STATUS=installing tarn 1.4.2",
                                          "STATUS=running tarnsuper (pid 4711)",
                                          "STATUS=pausing 40s after 3 failures", "STATUS=x\nSTOPPING=1",
                                          "STATUS=stopping", "STOPPING=1\nEXTEND_TIMEOUT_USEC=21000000"));
  EXPECT_THAT(manager.Drain(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Notify, NotifyAddressTest,
                         ::testing::Values(Addressing::kPath, Addressing::kLongestPath,
                                           Addressing::kAbstract, Addressing::kLongestAbstract),
                         [](const auto& p) {
                           switch (p.param) {
                             case Addressing::kPath: return "Path";
                             case Addressing::kLongestPath: return "LongestPath";
                             case Addressing::kAbstract: return "Abstract";
                             case Addressing::kLongestAbstract: return "LongestAbstract";
                           }
                           return "";
                         });

TEST_F(NotifyTest, AStatusTextCannotAddAssignmentsOrOverflow) {
  Receiver manager(dir_ + "/notify");
  Notifier n = MustOpen(manager.value());
  struct Case { const char* name; std::string text, sent; };
  const std::string longest(kMaxStatus, 'a');
  // The eight-byte input keeps its NUL, and each control byte and DEL becomes one space. In the
  // last case, kMaxStatus - 1 letters plus a two-byte character make 1025 bytes. Byte 1024 is a
  // continuation byte, so the cut steps back to 1023 and drops the whole character.
  const Case cases[] = {
      {"a line feed would begin an assignment", "1.4.2\nREADY=1", "STATUS=1.4.2 READY=1"},
      {"other control characters", std::string("a\0b\tc\rd\x7f", 8), "STATUS=a b c d "},
      {"UTF-8 stays", "Pause f\xc3\xbcr 40s", "STATUS=Pause f\xc3\xbcr 40s"},
      {"empty", "", "STATUS="},
      {"the longest", longest, "STATUS=" + longest},
      {"cut", longest + "bcd", "STATUS=" + longest},
      {"cut before a split character", std::string(kMaxStatus - 1, 'a') + "\xc3\xbc",
       "STATUS=" + std::string(kMaxStatus - 1, 'a')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(n.Status(c.text));
    EXPECT_EQ(manager.Next(), c.sent);
  }
}

// The sockets open in this process: descriptor and what it refers to.
std::map<int, std::string> OpenSockets() {
  std::map<int, std::string> out;
  // For a socket, the link target of each /proc/self/fd entry reads "socket:[...]".
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:")) out[std::stoi(e.path().filename())] = target;
  }
  return out;
}

// The daemon that replaces our process image must not inherit the socket.
TEST_F(NotifyTest, TheSocketIsCloseOnExecAndNonBlocking) {
  const std::map<int, std::string> before = OpenSockets();
  Notifier n = MustOpen(dir_ + "/notify");
  std::vector<int> added;
  for (const auto& [fd, target] : OpenSockets()) {
    // A descriptor counts as new when it was absent before or now names another socket, so a
    // reused number is still caught.
    if (!before.contains(fd) || before.at(fd) != target) added.push_back(fd);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_NE(::fcntl(added[0], F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(added[0], F_GETFL) & O_NONBLOCK, 0);
}

TEST(Notify, WithoutTheVariableNothingIsSent) {
  auto n = Notifier::Open(std::nullopt);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_FALSE(n->Enabled());
  // Without the variable, every call reports success and nothing is sent.
  EXPECT_TRUE(n->Ready());
  EXPECT_TRUE(n->Status("installing"));
  EXPECT_TRUE(n->Stopping());
  EXPECT_FALSE(Notifier().Enabled());
}

TEST(Notify, AValueOfAnotherFormOrTooLongIsRefused) {
  constexpr size_t kRoom = sizeof(sockaddr_un::sun_path);
  struct Case { const char* name; std::string value; const char* why; };
  // A lone "@" is refused because an abstract name needs a byte after it. A path of kRoom bytes
  // leaves no room for its NUL. An "@" plus kRoom bytes is one byte over, since the "@" takes a
  // byte of sun_path.
  const Case cases[] = {
      {"empty", "", "neither an absolute path nor an abstract name"},
      {"relative path", "run/notify", "neither an absolute path nor an abstract name"},
      {"bare name", "notify", "neither an absolute path nor an abstract name"},
      {"an at sign alone", "@", "neither an absolute path nor an abstract name"},
      {"another address family", "vsock:2:1234", "neither an absolute path nor an abstract name"},
      {"path without room for its end", "/" + std::string(kRoom - 1, 'p'), "too long for a socket address"},
      {"abstract name one too long", "@" + std::string(kRoom, 'a'), "too long for a socket address"},
      {"NUL byte", std::string("/run/a\0b", 8), "holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = Notifier::Open(c.value);
    ASSERT_FALSE(n);
    // Every refusal names the variable and quotes the value before its reason.
    EXPECT_THAT(n.error().Text(), ::testing::StartsWith("NOTIFY_SOCKET \""));
    EXPECT_THAT(n.error().Text(), ::testing::EndsWith(c.why));
  }
}

// A receiver that cannot take the message: the send fails at once with the
// reason, and the notifier reaches a receiver that is there again later.
TEST_F(NotifyTest, AReceiverThatCannotTakeTheMessageChangesNothing) {
  struct Case {
    const char* name;
    // Makes the broken receiver and gives the NOTIFY_SOCKET value naming it.
    std::function<std::string()> breakIt;
    int err;
  };
  // Keeps the stream socket of the last case open after its lambda returns, until the reset below.
  std::optional<Receiver> held;
  const std::string path = dir_ + "/notify";
  const Case cases[] = {
      {"receiver gone, its path removed",
       [&] { Receiver r(path); r.Close(true); return path; }, ENOENT},
      {"receiver gone, its path left behind",
       [&] { Receiver r(path); r.Close(false); return path; }, ECONNREFUSED},
      {"abstract receiver gone",
       [&] { Receiver r(UniqueAbstractName()); r.Close(false); return r.value(); }, ECONNREFUSED},
      {"a regular file", [&] { std::ofstream(path) << "x"; return path; }, ECONNREFUSED},
      {"a stream socket",
       [&] { held.emplace(path, SOCK_STREAM); return path; }, EPROTOTYPE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    const std::string value = c.breakIt();
    // Open still succeeds here, because it only checks the value and makes an unconnected socket.
    Notifier n = MustOpen(value);
    auto s = n.Status("installing tarn 1.4.2");
    ASSERT_FALSE(s);
    // The failed send carries the errno from the receiver's side, such as ENOENT once the path is
    // gone or EPROTOTYPE for a stream socket.
    EXPECT_EQ(s.error().Errno(), c.err) << s.error().Text();
    EXPECT_TRUE(n.Enabled());

    // The broken receiver is cleared and a working one bound at the same value. READY=1 then
    // arrives through the same notifier, which shows the broken receiver left nothing behind.
    held.reset();
    std::filesystem::remove(path);
    Receiver manager(value);
    EXPECT_TRUE(n.Ready());
    EXPECT_EQ(manager.Next(), "READY=1");
  }
}

TEST_F(NotifyTest, AFullReceiverMakesSendsFailWithoutBlocking) {
  Receiver manager(dir_ + "/notify");
  Notifier n = MustOpen(manager.value());
  std::atomic<bool> giveUp{false};
  // Status never waits, so sending until one fails must end quickly with EAGAIN from the full
  // queue; the million only bounds a run in which no send fails.
  auto filling = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1'000'000 && !giveUp; ++i) {
      if (auto s = n.Status("running tarnsuper (pid 4711)"); !s) return s.error().Errno();
    }
    return 0;
  });
  if (filling.wait_for(10s) != std::future_status::ready) {
    // Let a blocked send through so that the test can end.
    giveUp = true;
    while (filling.wait_for(10ms) != std::future_status::ready) manager.Drain();
    FAIL() << "a send to a full receiver blocked";
  }
  EXPECT_EQ(filling.get(), EAGAIN);

  std::vector<std::string> queued = manager.Drain();
  ASSERT_FALSE(queued.empty());
  EXPECT_THAT(queued, ::testing::Each(std::string("STATUS=running tarnsuper (pid 4711)")));
  // The drain made room, so STOPPING=1 gets through.
  EXPECT_TRUE(n.Stopping());
  EXPECT_EQ(manager.Next(), "STOPPING=1");
}

// After the stop is told nothing may follow: a status would stand for the whole
// stop, and READY=1 would announce a start that is not coming.
TEST_F(NotifyTest, NothingFollowsTheStop) {
  Receiver manager(dir_ + "/notify");
  Notifier n = MustOpen(manager.value());
  EXPECT_TRUE(n.Stopping());
  // Every later call, a second Stopping included, reports success but sends nothing.
  EXPECT_TRUE(n.Ready());
  EXPECT_TRUE(n.Status("running tarnsuper (pid 4711)"));
  EXPECT_TRUE(n.Send("READY=1"));
  EXPECT_TRUE(n.Stopping("stopping", 1s));
  EXPECT_THAT(manager.Drain(), ::testing::ElementsAre("STOPPING=1"));
}

// Whether thread `tid` of this process is blocked in poll, as a send waiting
// for room in the receiver's queue is.
bool WaitingInPoll(pid_t tid) {
  // The file's first field is the number of the system call the thread is in. A thread outside a
  // call, or a file that cannot be read, matches neither poll nor ppoll.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  in >> nr;
  return nr == SYS_poll || nr == SYS_ppoll;
}

// READY=1 and STOPPING=1 matter too much to drop on a busy manager: they wait
// for room in its queue, and arrive once it takes messages again.
TEST_F(NotifyTest, ReadyAndStoppingWaitForAFullQueue) {
  struct Case {
    const char* name;
    std::function<errs::Status(const Notifier&)> send;
    std::vector<std::string> arrives;
  };
  const Case cases[] = {
      {"ready", [](const Notifier& n) { return n.Ready(); }, {"READY=1"}},
      {"stopping",
       [](const Notifier& n) { return n.Stopping("stopping", 3s); },
       {"STOPPING=1\nEXTEND_TIMEOUT_USEC=3000000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/notify");
    Receiver manager(dir_ + "/notify");
    Notifier n = MustOpen(manager.value());
    // Fill leaves the queue full of "filler" datagrams, which are removed before the comparison.
    ASSERT_TRUE(manager.Fill());
    std::atomic<pid_t> sender{0};
    auto sent = std::async(std::launch::async, [&] {
      sender = static_cast<pid_t>(::syscall(SYS_gettid));
      return c.send(n);
    });
    // Only once the send waits does the queue get room: a send that gave up
    // at once would find room it never waited for.
    const auto limit = std::chrono::steady_clock::now() + 10s;
    // Waits, for at most ten seconds, until the send has ended or its thread sits in poll.
    while (sent.wait_for(0s) != std::future_status::ready && !(sender != 0 && WaitingInPoll(sender))) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the send neither waited nor ended";
      std::this_thread::yield();
    }
    // Draining now gives the waiting send room; its message then arrives in this drain or in the
    // next one.
    std::vector<std::string> got = manager.Drain();
    ASSERT_EQ(sent.wait_for(10s), std::future_status::ready) << "the send went on waiting for a queue with room";
    const errs::Status s = sent.get();
    EXPECT_TRUE(s) << s.error().Text();
    for (const std::string& m : manager.Drain()) got.push_back(m);
    std::erase(got, "filler");
    // For stopping, only STOPPING=1 arrives. Its STATUS=stopping went out first without waiting,
    // met the full queue and was lost, and its error was ignored. The 3 s becomes 3000000
    // microseconds.
    EXPECT_EQ(got, c.arrives);
  }
}

// A manager that never takes the message costs a bounded wait, and the caller
// learns why.
TEST_F(NotifyTest, AQueueThatStaysFullEndsTheWaitWithAnError) {
  Receiver manager(dir_ + "/notify");
  Notifier n = MustOpen(manager.value());
  ASSERT_TRUE(manager.Fill());
  const auto start = std::chrono::steady_clock::now();
  // Nothing drains the queue, so Ready waits out kDeliveryWait and then fails with EAGAIN.
  auto s = n.Ready();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Errno(), EAGAIN);
  EXPECT_THAT(s.error().Text(), ::testing::HasSubstr("queue still full after 5s"));
  EXPECT_GE(took, kDeliveryWait);
  EXPECT_LT(took, kDeliveryWait + 5s);
  // Only filler remains, so READY=1 never got in.
  EXPECT_THAT(manager.Drain(), ::testing::Each(std::string("filler")));
}

// Runs `fn` in a child process as the unprivileged user nobody; its exit code,
// or -1 when it could not run or did not end within 10 s.
int RunAsNobody(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The group is dropped before the user, because afterwards the process could no longer change
    // its group; 255 reports a failed drop. _exit ends the child without running the parent's exit
    // handlers.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(255);
    ::_exit(fn());
  }
  // The pidfd becomes readable when the child exits, so poll can wait up to ten seconds. If the
  // pidfd cannot be opened or the wait runs out, the child is killed.
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  pollfd p{pidfd.get(), POLLIN, 0};
  const bool ended = pidfd.valid() && ::poll(&p, 1, 10'000) == 1;
  if (!ended) ::kill(pid, SIGKILL);
  // waitpid reaps the child in every case, killed or not.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NotifyTest, APermissionDeniedChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to try the send as another user";
  // Other users may pass through the directory, but mode 0600 lets only the socket's owner
  // connect, so the child gets EACCES.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  Receiver manager(dir_ + "/notify");
  ASSERT_EQ(::chmod(manager.value().c_str(), 0600), 0);
  Notifier n = MustOpen(manager.value());

  // The forked child sends from its copy of the notifier's socket under the other user.
  EXPECT_EQ(RunAsNobody([&] {
              auto s = n.Status("installing tarn 1.4.2");
              return s ? 0 : s.error().Errno();
            }),
            EACCES);
  EXPECT_TRUE(n.Ready());
  EXPECT_EQ(manager.Next(), "READY=1");
}

}  // namespace
}  // namespace orvane::notify
