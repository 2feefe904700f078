#include "common/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/log.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib";
// The running instance's answer once its window is shown. A connection is
// the whole request: nothing is sent the other way.
constexpr std::string_view kShown = "shown\n";

std::string errno_text(int e) { return std::strerror(e); }

bool socket_address(const std::filesystem::path& p, sockaddr_un& addr) {
  const std::string& text = p.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

}  // namespace

std::string instance_display_key(std::string_view display) {
  if (display.empty()) return "none";
  if (auto colon = display.rfind(':'); colon != std::string_view::npos) {
    if (auto dot = display.find('.', colon); dot != std::string_view::npos) display = display.substr(0, dot);
  }
  std::string key;
  for (char c : display) key += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
  return key;
}

SingleInstance::SingleInstance(std::filesystem::path folder, std::string display_key) {
  if (folder.empty()) return;
  lock_path_ = folder / ("zemti-" + display_key + ".lock");
  socket_path_ = folder / ("zemti-" + display_key + ".sock");
}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Outcome SingleInstance::take_or_ask(std::chrono::milliseconds bound, std::string* detail) {
  auto tell = [&](std::string text) {
    if (detail) *detail = std::move(text);
  };
  if (lock_path_.empty()) {
    tell("there is no runtime folder");
    return Outcome::Unchecked;
  }
  if (!open_lock()) {
    tell(lock_path_.string() + ": " + errno_text(errno));
    return Outcome::Unchecked;
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (try_lock()) {
      listen();
      return Outcome::First;
    }
    if (errno != EWOULDBLOCK) {
      tell(lock_path_.string() + ": " + errno_text(errno));
      release();
      return Outcome::Unchecked;
    }
    // Held: by an instance that runs, or one that is starting (not listening
    // yet) or ending (no longer listening); the last two are asked again.
    const Asked asked = ask(deadline);
    if (asked == Asked::Shown) {
      release();
      return Outcome::Shown;
    }
    if (asked == Asked::NoAnswer || std::chrono::steady_clock::now() >= deadline) {
      tell("no answer within " + std::to_string(bound.count()) + " ms");
      release();
      return Outcome::NoAnswer;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool SingleInstance::open_lock() {
  if (lock_fd_ < 0) lock_fd_ = ::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  return lock_fd_ >= 0;
}

bool SingleInstance::try_lock() {
  for (;;) {
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// With the lock held: the socket file of an instance that died is ours to replace.
void SingleInstance::listen() {
  ::unlink(socket_path_.c_str());
  sockaddr_un addr{};
  if (!socket_address(socket_path_, addr)) {
    ZLOG_WARN(kTarget, "Later starts cannot reach this one: the socket path {} is too long", socket_path_.string());
    return;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 16) == 0) {
    listen_fd_ = fd;
    return;
  }
  ZLOG_WARN(kTarget, "Later starts cannot reach this one: {}: {}", socket_path_.string(), errno_text(errno));
  if (fd >= 0) ::close(fd);
}

SingleInstance::Asked SingleInstance::ask(std::chrono::steady_clock::time_point deadline) {
  sockaddr_un addr{};
  if (!socket_address(socket_path_, addr)) return Asked::NoAnswer;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Asked::NoAnswer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return Asked::NotListening;
  }
  std::string answer;
  Asked result = Asked::NoAnswer;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buf[16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Closed without an answer: the instance is ending.
      result = Asked::NotListening;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() >= kShown.size()) {
      result = answer.starts_with(kShown) ? Asked::Shown : Asked::NoAnswer;
      break;
    }
  }
  ::close(fd);
  return result;
}

void SingleInstance::serve(const std::function<void()>& show) {
  if (listen_fd_ < 0) return;
  for (;;) {
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none waiting
    }
    // The runtime folder is the user's own; a peer of another user is not served.
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid()) {
      ZLOG_INFO(kTarget, "Zemti was started again on this display: showing the main window");
      show();
      (void)::send(c, kShown.data(), kShown.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(c);
  }
}

void SingleInstance::release() {
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

bool SingleInstance::retake() {
  if (lock_path_.empty()) return false;
  if (!open_lock()) return false;
  if (!try_lock()) {
    release();
    return false;
  }
  listen();
  return true;
}

}  // namespace zemti
