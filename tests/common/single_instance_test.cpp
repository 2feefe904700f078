// One instance per user and display: the display's claim decides, the
// running instance is asked to show its window through its socket, and no
// later start waits beyond its bound, whatever the running one does.
#include "common/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/display_name.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using Outcome = SingleInstance::Outcome;

TEST(DisplayName, EverySpellingOfOneDisplayHasOneKey) {
  const std::pair<const char*, const char*> cases[] = {
      // The local socket, however spelled, with or without a screen.
      {":1", "_1"},
      {":1.0", "_1"},
      {"unix:1", "_1"},
      {"unix:1.2", "_1"},
      {"unix/:1", "_1"},
      {"local/myhost:1", "_1"},
      // Over the network: the host is part of the name.
      {"host:10.2", "host_10"},
      {"localhost:10.0", "localhost_10"},
      {"tcp/host:3", "tcp_host_3"},
      {"host::3", "host_3"},
      {"[::1]:4.0", "___1__4"},
      // Nothing that leaves the folder or is empty.
      {"a/../b:3", "a_.._b_3"},
      {"", "none"},
      {"weird", "weird"},
  };
  for (const auto& [display, key] : cases) EXPECT_EQ(display_key(display), key) << display;
}

// The display's record of its instance, shared by the fakes of one test:
// one claim, taken only when free, as the X server's selection.
struct Board {
  std::mutex mu;
  int owner = 0;
  std::string contact;
  bool reachable = true;
  // What the display tells at the next look after news of the claim.
  std::optional<InstanceDisplay::Kept> news;
};

class FakeDisplay final : public InstanceDisplay {
 public:
  explicit FakeDisplay(Board& board) : board_(board) {
    static std::atomic<int> ids{0};
    id_ = ++ids;
  }
  Result<Claim> claim(const std::string& contact) override {
    std::lock_guard lock(board_.mu);
    if (!board_.reachable) return err("cannot open the X display \":42\"");
    if (board_.owner == 0 || board_.owner == id_) {
      board_.owner = id_;
      board_.contact = contact;
      return Claim{true, {}};
    }
    return Claim{false, board_.contact};
  }
  void release() override {
    std::lock_guard lock(board_.mu);
    if (board_.owner == id_) board_.owner = 0;
  }
  Result<Kept> keep(const std::string&) override {
    std::lock_guard lock(board_.mu);
    if (!board_.reachable) return err("the connection to the X display was lost");
    return std::exchange(board_.news, std::nullopt).value_or(Kept::Held);
  }

 private:
  Board& board_;
  int id_ = 0;
};

std::unique_ptr<InstanceDisplay> on(Board& board) { return std::make_unique<FakeDisplay>(board); }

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
  Board board;
  SingleInstance first(on(board));
  ASSERT_EQ(first.take_or_ask(1s), Outcome::First);
  ASSERT_GE(first.listen_fd(), 0);
  EXPECT_EQ(board.contact, first.contact());
  {
    Serving serving(first);
    for (int i = 1; i <= 2; ++i) {
      SingleInstance later(on(board));
      EXPECT_EQ(later.take_or_ask(10s), Outcome::Shown);
      EXPECT_EQ(serving.shows.load(), i);
      EXPECT_EQ(later.listen_fd(), -1);
    }
    // Another display has an instance of its own.
    Board other_display;
    SingleInstance other(on(other_display));
    EXPECT_EQ(other.take_or_ask(1s), Outcome::First);
  }

  // Claimed, but not served: no answer within the bound.
  SingleInstance later(on(board));
  std::string detail;
  EXPECT_EQ(later.take_or_ask(300ms, &detail), Outcome::NoAnswer);
  EXPECT_EQ(detail, "no answer within 300 ms");

  // Let go of (a relaunch): the next start is the instance; the old one
  // cannot take it back while that one runs, and can once it is gone.
  first.release();
  first.release();
  EXPECT_EQ(first.listen_fd(), -1);
  {
    SingleInstance next(on(board));
    EXPECT_EQ(next.take_or_ask(1s), Outcome::First);
    EXPECT_FALSE(first.retake());
    EXPECT_EQ(first.listen_fd(), -1);
  }
  EXPECT_TRUE(first.retake());
  EXPECT_EQ(board.contact, first.contact());
  Serving serving(first);
  SingleInstance again(on(board));
  EXPECT_EQ(again.take_or_ask(10s), Outcome::Shown);
}

// An owner that cannot be reached (still starting, or ending: its socket
// refuses) is looked at again until it lets go of the claim, and then the
// later start is the instance; one that never does is reported at the bound
// with the reason.
TEST(SingleInstance, AnOwnerThatCannotBeReachedIsWaitedForWithinTheBound) {
  Board board;
  board.owner = -1;
  board.contact = "zemti-test-nobody-listens-here";
  std::string detail;
  {
    SingleInstance later(on(board));
    EXPECT_EQ(later.take_or_ask(300ms, &detail), Outcome::NoAnswer);
    EXPECT_EQ(detail.rfind("no answer within 300 ms; its socket: Connection refused", 0), 0u) << detail;
  }
  board.contact.clear();
  {
    SingleInstance later(on(board));
    EXPECT_EQ(later.take_or_ask(200ms, &detail), Outcome::NoAnswer);
    EXPECT_EQ(detail, "no answer within 200 ms; it published no socket");
  }

  board.contact = "zemti-test-nobody-listens-here";
  std::thread ending([&] {
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(board.mu);
    board.owner = 0;
  });
  SingleInstance next(on(board));
  EXPECT_EQ(next.take_or_ask(10s, &detail), Outcome::First);
  ending.join();
  EXPECT_EQ(board.contact, next.contact());
}

TEST(SingleInstance, AnUnreachableDisplayIsReportedNotSkipped) {
  Board board;
  board.reachable = false;
  SingleInstance nowhere(on(board));
  std::string detail;
  EXPECT_EQ(nowhere.take_or_ask(1s, &detail), Outcome::Unchecked);
  EXPECT_EQ(detail, "cannot open the X display \":42\"");
  EXPECT_EQ(nowhere.listen_fd(), -1);
}

// After news of the claim: a claim taken back keeps the instance serving;
// one that another instance holds now, or a display that is gone, is said in
// the log, and an instance that lost its claim stops answering later starts.
TEST(SingleInstance, KeepsItsClaimOrSaysWhyNot) {
  using Kept = InstanceDisplay::Kept;
  struct Case {
    const char* name;
    std::optional<Kept> news;
    bool reachable;
    bool watch_on;
    bool listening;
    const char* logged;
  };
  const Case cases[] = {
      {"nothing taken", Kept::Held, true, true, true, nullptr},
      {"taken back", Kept::TakenBack, true, true, true,
       "Another program took this display's instance claim: taken back, later starts reach this one"},
      {"held by another instance", Kept::Lost, true, false, false,
       "Another instance of Zemti took this display's instance claim while another program held it: later starts "
       "reach that one, and this one no longer answers them"},
      {"display gone", std::nullopt, false, false, true,
       "Cannot keep this display's instance claim: the connection to the X display was lost; a later start may run "
       "beside this one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board board;
    SingleInstance first(on(board));
    ASSERT_EQ(first.take_or_ask(1s), Outcome::First);
    board.news = c.news;
    board.reachable = c.reachable;
    testing::LogCapture logs;
    EXPECT_EQ(first.keep(), c.watch_on);
    EXPECT_EQ(first.listen_fd() >= 0, c.listening);
    if (c.logged) {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.logged});
    } else {
      EXPECT_TRUE(logs.messages().empty());
    }
  }
}

// A running instance that takes no connections (stopped, or hung) has a
// queue of 16: many more later starts than that each still end at their
// bound. Each start runs in a process of its own, so that one that hangs is
// seen and stopped.
TEST(SingleInstance, AStalledInstanceNeverHoldsALaterStartPastItsBound) {
  Board board;
  SingleInstance first(on(board));
  ASSERT_EQ(first.take_or_ask(1s), Outcome::First);
  constexpr int kStarts = 40;
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    const pid_t child = ::fork();
    if (child < 0) {
      for (pid_t started : children) {
        ::kill(started, SIGKILL);
        ::waitpid(started, nullptr, 0);
      }
      FAIL() << "fork: " << std::strerror(errno);
    }
    if (child == 0) {
      SingleInstance later(on(board));
      ::_exit(later.take_or_ask(1s) == Outcome::NoAnswer ? 0 : 1);
    }
    children.push_back(child);
  }
  int no_answer = 0, other = 0, hung = 0;
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (pid_t child : children) {
    int status = 0;
    pid_t got = 0;
    while ((got = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    if (got == 0) {
      ++hung;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      ++no_answer;
    } else {
      ++other;
    }
  }
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(other, 0);
  EXPECT_EQ(no_answer, kStarts);
}

// Any local process can reach an abstract socket and any X client can write
// a claim: a start asks only a process of its own user, and an instance
// serves only its own user.
TEST(SingleInstance, OnlyProcessesOfTheSameUserAreAskedOrServed) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root, to run a process as another user";
  constexpr uid_t kOther = 65534;
  Board board;
  SingleInstance first(on(board));
  ASSERT_EQ(first.take_or_ask(1s), Outcome::First);

  // Another user connects to the instance: refused without a show.
  int shows = 0;
  const pid_t asker = ::fork();
  ASSERT_GE(asker, 0);
  if (asker == 0) {
    if (::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, first.contact().data(), first.contact().size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + first.contact().size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(3);
    char buf[16];
    ::_exit(::recv(fd, buf, sizeof buf, 0) == 0 ? 0 : 4);  // closed without an answer
  }
  pollfd p{first.listen_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  first.serve([&] { ++shows; });
  int status = 0;
  ASSERT_EQ(::waitpid(asker, &status, 0), asker);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(shows, 0);

  // A claim that names another user's socket: not asked, reported at the bound.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string name = "zemti-test-other-user-" + std::to_string(::getpid());
  const pid_t squatter = ::fork();
  if (squatter < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    FAIL() << "fork: " << std::strerror(errno);
  }
  if (squatter == 0) {
    if (::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    for (;;) {
      const int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) (void)!::send(c, "shown\n", 6, MSG_NOSIGNAL);
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Board squatted;
  squatted.owner = -1;
  squatted.contact = name;
  SingleInstance later(on(squatted));
  std::string detail;
  EXPECT_EQ(later.take_or_ask(300ms, &detail), Outcome::NoAnswer);
  EXPECT_EQ(detail, "no answer within 300 ms; the claim's socket belongs to another user");
  ::kill(squatter, SIGKILL);
  ::waitpid(squatter, nullptr, 0);
}

}  // namespace
}  // namespace zemti
