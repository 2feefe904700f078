/*
 * Tests check_online against loopback listeners named in ZEMTI_PROBE_HOSTS as a comma-separated
 * list of host:port entries. There are three kinds: one listener that accepts, one whose full
 * backlog leaves a new connect unanswered, and ports with nothing listening. ScopedEnv sets the
 * variable for the scope of each case. The timings show that a silent host costs its whole
 * timeout, and a refused port does not stop the probe from reaching a later host.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "support/test_support.hpp"
#include "transcription/cloud_access.hpp"

namespace zemti {
namespace {

// A loopback listener. `full`: its accept queue is filled and nothing is ever
// accepted, so a further connection attempt gets no answer at all.
class Listener {
 public:
  explicit Listener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // A zeroed address means port 0, so the kernel picks a free loopback port, which getsockname
    // then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The full listener gets backlog 0 so that only a few pending connections fit, and the open
    // one allows 16.
    EXPECT_EQ(::listen(fd_, full ? 0 : 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Non-blocking connects are queued one by one, at most 16 of them, until one is not writable
    // within 300 ms; that is taken to mean the queue has no room left.
    while (full && fillers_.size() < 16) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      fillers_.push_back(c);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 300) == 0) break;  // this one got no answer: the queue is full
    }
  }
  ~Listener() {
    for (int c : fillers_) ::close(c);
    ::close(fd_);
  }
  std::string spec() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

// A port with nothing listening on it.
std::string closed_port() {
  // The listener is destroyed on return, closing its socket, so the returned port was free and now
  // has nothing behind it.
  Listener l(false);
  return l.spec();
}

double seconds_of(const std::function<bool()>& f, bool& result) {
  auto start = std::chrono::steady_clock::now();
  result = f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(CheckOnline, ReachableSecondHostAfterASilentFirst) {
  Listener silent(true), open(false);
  testing::ScopedEnv env("ZEMTI_PROBE_HOSTS", silent.spec() + "," + open.spec());
  bool online = false;
  // This uses the default timeout, and the 1.9 s lower bound shows the silent first host is waited
  // out before the open second one is tried.
  double took = seconds_of([] { return check_online(); }, online);
  EXPECT_TRUE(online);
  EXPECT_GE(took, 1.9) << "the silent host is given its full two seconds";
}

TEST(CheckOnline, Outcomes) {
  Listener silent(true), open(false);
  const std::pair<std::string, bool> cases[] = {
      {open.spec(), true},
      {closed_port() + "," + open.spec(), true},
      {closed_port() + "," + closed_port(), false},
      {silent.spec() + "," + closed_port(), false},
  };
  for (const auto& [hosts, expected] : cases) {
    testing::ScopedEnv env("ZEMTI_PROBE_HOSTS", hosts);
    // With a 500 ms timeout, a silent host followed by a closed port still ends false rather than
    // hanging.
    EXPECT_EQ(check_online(std::chrono::milliseconds(500)), expected) << hosts;
  }
}

}  // namespace
}  // namespace zemti
