// One instance per user and display: the lock, the request to show the
// running instance's window, and locks and sockets left by a process that died.
#include "common/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

TEST(SingleInstance, DisplayKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {":1", "_1"}, {":1.0", "_1"},           {"host:10.2", "host_10"}, {"unix:0", "unix_0"},
      {"", "none"}, {"a/../b:3", "a_.._b_3"}, {"[::1]:4.0", "___1__4"},
  };
  for (const auto& [display, key] : cases) EXPECT_EQ(instance_display_key(display), key) << display;
}

// The running instance serves from its own thread here, as the shell's event
// loop does when its socket is readable.
class Serving {
 public:
  explicit Serving(SingleInstance& instance) : instance_(instance) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{instance_.listen_fd(), POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) instance_.serve([this] { ++shows; });
      }
    });
  }
  ~Serving() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<int> shows{0};

 private:
  SingleInstance& instance_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SingleInstance, ALaterStartAsksTheRunningOneToShowItself) {
  testing::TempDir dir;
  SingleInstance first(dir.path(), "_7");
  ASSERT_EQ(first.take_or_ask(1s), Outcome::First);
  ASSERT_GE(first.listen_fd(), 0);
  {
    Serving serving(first);
    for (int i = 1; i <= 2; ++i) {
      SingleInstance later(dir.path(), "_7");
      EXPECT_EQ(later.take_or_ask(10s), Outcome::Shown);
      EXPECT_EQ(serving.shows.load(), i);
      EXPECT_EQ(later.listen_fd(), -1);
    }
    // Another display has an instance of its own.
    SingleInstance other(dir.path(), "_8");
    EXPECT_EQ(other.take_or_ask(1s), Outcome::First);
  }

  // Held, but not served: no answer within the bound.
  SingleInstance later(dir.path(), "_7");
  std::string detail;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(later.take_or_ask(300ms, &detail), Outcome::NoAnswer);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(detail, "no answer within 300 ms");

  // Let go of (a relaunch): the next start is the instance; the old one
  // cannot take it back while that one runs, and can once it is gone.
  first.release();
  first.release();
  EXPECT_FALSE(std::filesystem::exists(first.socket_path()));
  {
    SingleInstance next(dir.path(), "_7");
    EXPECT_EQ(next.take_or_ask(1s), Outcome::First);
    EXPECT_FALSE(first.retake());
  }
  EXPECT_TRUE(first.retake());
  Serving serving(first);
  SingleInstance again(dir.path(), "_7");
  EXPECT_EQ(again.take_or_ask(10s), Outcome::Shown);
}

// A process that held the lock and was killed leaves its lock file and its
// socket file behind: the next start is the instance all the same, and is
// reachable on a fresh socket.
TEST(SingleInstance, FilesOfAKilledInstanceNeverBlockAStart) {
  testing::TempDir dir;
  const std::string lock = (dir.path() / "zemti-_9.lock").string();
  const std::string sock = (dir.path() / "zemti-_9.sock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // System calls only, between fork and the end.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(s, 4) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  struct Reap {
    pid_t pid;
    void now() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = 0;
    }
    ~Reap() { now(); }
  } reap{child};
  char byte = 0;
  ::close(ready[1]);
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  {
    SingleInstance blocked(dir.path(), "_9");
    EXPECT_EQ(blocked.take_or_ask(200ms), Outcome::NoAnswer) << "held by a live process that does not answer";
  }
  reap.now();
  ASSERT_TRUE(std::filesystem::exists(lock));
  ASSERT_TRUE(std::filesystem::exists(sock));

  SingleInstance next(dir.path(), "_9");
  ASSERT_EQ(next.take_or_ask(1s), Outcome::First);
  Serving serving(next);
  SingleInstance later(dir.path(), "_9");
  EXPECT_EQ(later.take_or_ask(10s), Outcome::Shown);
  EXPECT_EQ(serving.shows.load(), 1);
}

TEST(SingleInstance, WithoutARuntimeFolderNothingIsChecked) {
  SingleInstance nowhere({}, "_1");
  std::string detail;
  EXPECT_EQ(nowhere.take_or_ask(1s, &detail), Outcome::Unchecked);
  EXPECT_EQ(detail, "there is no runtime folder");
}

}  // namespace
}  // namespace zemti
