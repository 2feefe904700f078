// The process watch behind confirming that a window without pings has read
// its keys: which processes count as waiting for input, and when the X
// server's main thread counts as waiting for requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/x11/x11_read_confirm.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;

enum class Sleep { Poll, PipeRead, Nanosleep, Spin, SpinNamedOddly };

[[noreturn]] void sleep_as(Sleep how, int fd) {
  for (;;) {
    switch (how) {
      case Sleep::Poll: {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, -1);
        break;
      }
      case Sleep::PipeRead: {
        char c;
        (void)::read(fd, &c, 1);
        break;
      }
      case Sleep::Nanosleep: ::sleep(1000); break;
      case Sleep::Spin: break;
      case Sleep::SpinNamedOddly:
        // A name that breaks the first line of its status where a reader
        // might look for the state.
        (void)::prctl(PR_SET_NAME, "w\n) S", 0, 0, 0);
        how = Sleep::Spin;
        break;
    }
  }
}

// A child process whose main thread sleeps as the first of `how` and one more
// thread for each of the others; all wait on a pipe nobody writes to.
class Child {
 public:
  explicit Child(std::vector<Sleep> how) {
    int fds[2];
    if (::pipe(fds) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (pid_ == 0) {
      for (std::size_t i = 1; i < how.size(); ++i) {
        pthread_t t;
        auto* arg = new std::pair<Sleep, int>(how[i], fds[0]);
        ::pthread_create(
            &t, nullptr,
            [](void* a) -> void* {
              auto [h, fd] = *static_cast<std::pair<Sleep, int>*>(a);
              sleep_as(h, fd);
            },
            arg);
      }
      sleep_as(how[0], fds[0]);
    }
    // The child holds both ends (so its reads never end); this side needs neither.
    ::close(fds[0]);
    ::close(fds[1]);
    threads_ = how.size();
  }
  ~Child() {
    if (pid_ <= 0) return;  // never kill(-1): that signals every process there is
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

  // The state letters of its threads, once it has all of them.
  std::string states() const {
    std::string out;
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream stat(tasks + "/" + e->d_name + "/stat");
      const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size()) out += line[close + 2];
    }
    ::closedir(dir);
    return out.size() == threads_ ? out : std::string();
  }

 private:
  pid_t pid_ = -1;
  std::size_t threads_ = 0;
};

bool becomes(const std::function<bool()>& cond) { return testing::eventually(cond, 10s, 5ms); }

bool all_asleep(const std::string& states) {
  return !states.empty() && states.find_first_not_of('S') == std::string::npos;
}

// Waiting for input: no thread runs and one sleeps in poll; a thread asleep
// on anything else (a pipe read, a timer) does not matter, but without a
// thread in poll, or with one running, the process is not waiting.
TEST(ProcessWatch, WaitingMeansNoThreadRunsAndOneWaitsForInput) {
  struct Case {
    const char* name;
    std::vector<Sleep> threads;
    bool waiting;
  };
  const Case cases[] = {
      {"one thread in poll", {Sleep::Poll}, true},
      {"poll and a reader of a pipe", {Sleep::Poll, Sleep::PipeRead}, true},
      {"a reader of a pipe as main thread, poll in another", {Sleep::PipeRead, Sleep::Poll, Sleep::Nanosleep}, true},
      {"only a reader of a pipe and a timer", {Sleep::PipeRead, Sleep::Nanosleep}, false},
      {"poll and a running thread", {Sleep::Poll, Sleep::Spin}, false},
      {"poll and a running thread whose name holds a line break", {Sleep::Poll, Sleep::SpinNamedOddly}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child(c.threads);
    const bool spins = std::find_if(c.threads.begin(), c.threads.end(), [](Sleep h) {
                         return h == Sleep::Spin || h == Sleep::SpinNamedOddly;
                       }) != c.threads.end();
    // Every thread is where it sleeps (a spinning one runs).
    ASSERT_TRUE(becomes([&] {
      const std::string s = child.states();
      return spins ? s.find('R') != std::string::npos : all_asleep(s);
    }));
    if (c.waiting) {
      EXPECT_TRUE(becomes([&] { return x11::look_at_process(child.pid()).waiting(); }));
    } else {
      for (int i = 0; i < 20; ++i) EXPECT_FALSE(x11::look_at_process(child.pid()).waiting());
    }
    const auto s = x11::look_at_process(child.pid());
    EXPECT_TRUE(s.exists);
    EXPECT_TRUE(s.shown);
  }
}

// A stopped process reads nothing, however it slept before; a process that
// has ended is not there.
TEST(ProcessWatch, AStoppedProcessIsNotWaitingAndAnEndedOneIsGone) {
  pid_t ended;
  {
    Child child({Sleep::Poll, Sleep::PipeRead});
    ASSERT_TRUE(becomes([&] { return x11::look_at_process(child.pid()).waiting(); }));
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    ASSERT_TRUE(becomes([&] { return child.states().find('T') != std::string::npos; }));
    EXPECT_FALSE(x11::look_at_process(child.pid()).waiting());
    ended = child.pid();
  }
  EXPECT_FALSE(x11::look_at_process(ended).exists);
}

// The server waits for requests only when its main thread sleeps in poll;
// other threads (an input thread) do not count, and neither does a main
// thread asleep elsewhere.
TEST(ProcessWatch, TheServerWaitsWhenItsMainThreadPolls) {
  {
    Child server({Sleep::Poll, Sleep::Spin});
    EXPECT_TRUE(becomes([&] { return x11::look_at_server(server.pid()).waiting; }));
  }
  {
    Child server({Sleep::PipeRead, Sleep::Poll});
    ASSERT_TRUE(becomes([&] { return all_asleep(server.states()); }));
    EXPECT_FALSE(x11::look_at_server(server.pid()).waiting);
  }
}

// A server of another user does not show where its main thread sleeps: then
// it never counts as waiting for requests, however it sleeps (its windows
// must also settle). Looked at from a process of another user than the
// server, which only root can start here.
TEST(ProcessWatch, AServerThatHidesWhereItSleepsIsNeverWaiting) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look from another user";
  Child server({Sleep::Poll});
  ASSERT_TRUE(becomes([&] { return x11::look_at_server(server.pid()).waiting; }));
  const pid_t looker = ::fork();
  ASSERT_GE(looker, 0) << "fork: " << std::strerror(errno);
  if (looker == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const auto look = x11::look_at_server(server.pid());
    ::_exit(!look.exists ? 4 : look.shown ? 2 : look.waiting ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(looker, &status, 0), looker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: counted as waiting, 2: shown, 3: no other user, 4: not found";
}

}  // namespace
}  // namespace zemti
