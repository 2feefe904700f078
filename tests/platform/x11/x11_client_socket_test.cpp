// The client ends of connections to a server's socket: found among a
// process's open files by the name of the socket they are connected to, and
// the bytes waiting on them unread.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/linux/x11/x11_client_socket.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;

// A listening socket under an abstract name of its own.
class Listener {
 public:
  Listener() : name_("/tmp/.zemti-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un addr = address();
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), length()), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() { ::close(fd_); }
  const std::string& name() const { return name_; }
  sockaddr_un address() const {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());  // abstract: a NUL first
    return addr;
  }
  socklen_t length() const { return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size()); }
  int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

 private:
  static inline int count_ = 0;
  std::string name_;
  int fd_ = -1;
};

// A child connected to `listener` that reads what it was sent only when told
// to, through a pipe.
class Client {
 public:
  explicit Client(const Listener& listener) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un addr = listener.address();
      if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), listener.length()) != 0) ::_exit(1);
      char c;
      while (::read(fds[0], &c, 1) == 1) {
        char buf[4096];
        while (::recv(s, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      ::_exit(0);
    }
    ::close(fds[0]);
    tell_ = fds[1];
    server_end_ = listener.accept();
  }
  ~Client() {
    ::close(tell_);
    ::close(server_end_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  int server_end() const { return server_end_; }
  void read_all() { EXPECT_EQ(::write(tell_, "r", 1), 1); }

 private:
  pid_t pid_ = -1;
  int tell_ = -1, server_end_ = -1;
};

bool becomes(const std::function<bool()>& cond) { return testing::eventually(cond, 10s, 5ms); }

// Our own end of a connection names the socket it is connected to (an
// abstract one without its leading NUL); the accepted end's peer has no name.
TEST(ClientSocket, APeerIsNamedByTheSocketItConnectedTo) {
  Listener listener;
  const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un addr = listener.address();
  ASSERT_EQ(::connect(s, reinterpret_cast<const sockaddr*>(&addr), listener.length()), 0);
  const int accepted = listener.accept();
  EXPECT_EQ(x11::peer_socket_name(s), listener.name());
  EXPECT_EQ(x11::peer_socket_name(accepted), "");
  ::close(accepted);
  ::close(s);
}

// The bytes a server wrote to a process count as unread until the process
// reads them; a process's connections to another socket are not its
// connections to this one, and a connection closed meanwhile holds nothing.
TEST(ClientSocket, UnreadBytesOnAProcesssConnectionToAServer) {
  Listener listener, other;
  std::set<ino_t> closed;
  {
    Client client(listener);
    ASSERT_GE(client.server_end(), 0);
    std::optional<std::set<ino_t>> ends;
    ASSERT_TRUE(becomes([&] {
      ends = x11::connections_to(client.pid(), listener.name());
      return ends && ends->size() == 1;
    }));
    EXPECT_EQ(x11::unread_bytes(*ends), std::optional<std::size_t>(0));
    EXPECT_EQ(x11::connections_to(client.pid(), other.name()), std::optional<std::set<ino_t>>(std::set<ino_t>{}));

    const std::string sent(1000, 'k');
    ASSERT_EQ(::write(client.server_end(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    EXPECT_EQ(x11::unread_bytes(*ends), std::optional<std::size_t>(sent.size()));
    client.read_all();
    EXPECT_TRUE(becomes([&] { return x11::unread_bytes(*ends) == std::optional<std::size_t>(0); }));
    ASSERT_EQ(::write(client.server_end(), sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    closed = *ends;
  }
  EXPECT_TRUE(becomes([&] { return x11::unread_bytes(closed) == std::optional<std::size_t>(0); }));
}

}  // namespace
}  // namespace zemti
