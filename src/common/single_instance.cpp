#include "common/single_instance.hpp"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <thread>

#include "common/log.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib";
// The running instance's answer once its window is shown.
constexpr std::string_view kShown = "shown\n";
// Between two looks at a claim whose owner cannot be reached yet (starting,
// ending, or its queue full).
constexpr std::chrono::milliseconds kRetryPause{50};

// An abstract socket address: a NUL, then the name; no file behind it.
socklen_t abstract_address(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof addr.sun_path) return 0;
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

// A name nobody can take from us in advance: the user, the process and 64
// random bits.
std::string fresh_name() {
  unsigned char bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::memcpy(bytes, &now, sizeof bytes);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "zemti-" + std::to_string(::getuid()) + "-" + std::to_string(::getpid()) + "-";
  for (unsigned char b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

int ms_left(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until the deadline; false when it passed.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, ms_left(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

}  // namespace

SingleInstance::SingleInstance(std::unique_ptr<InstanceDisplay> display) : display_(std::move(display)) {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Outcome SingleInstance::take_or_ask(std::chrono::milliseconds bound, std::string* detail) {
  auto tell = [&](std::string text) {
    if (detail) *detail = std::move(text);
  };
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Listening before the claim: whoever sees the claim can reach us.
  listen();
  std::string why;  // why the owner could not be reached, at the last look
  // A claim seen naming another user's socket is the reason worth telling,
  // even when a later look only found that socket's queue full.
  std::string foreign;
  for (;;) {
    auto claim = display_->claim(contact_);
    if (!claim) {
      stop_listening();
      tell(claim.error());
      return Outcome::Unchecked;
    }
    if (claim->ours) return Outcome::First;
    Asked asked = Asked::Unreachable;
    if (claim->contact.empty()) {
      why = "it published no socket";
    } else {
      asked = ask(claim->contact, deadline, why);
      if (asked == Asked::Foreign) foreign = why;
    }
    if (asked == Asked::Shown) {
      stop_listening();
      return Outcome::Shown;
    }
    if (asked == Asked::NoAnswer || std::chrono::steady_clock::now() >= deadline) {
      stop_listening();
      std::string text = "no answer within " + std::to_string(bound.count()) + " ms";
      if (asked != Asked::NoAnswer) {
        const std::string& reason = foreign.empty() ? why : foreign;
        if (!reason.empty()) text += "; " + reason;
      }
      tell(std::move(text));
      return Outcome::NoAnswer;
    }
    // Not reachable yet (starting, or ending and about to let go of the
    // claim): look at the claim again.
    std::this_thread::sleep_for(
        std::min<std::chrono::milliseconds>(kRetryPause, std::chrono::milliseconds(ms_left(deadline))));
  }
}

void SingleInstance::listen() {
  if (listen_fd_ >= 0) return;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string name = fresh_name();
    sockaddr_un addr{};
    const socklen_t len = abstract_address(name, addr);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0) {
      listen_fd_ = fd;
      contact_ = name;
      return;
    }
    const int e = errno;
    ::close(fd);
    if (e != EADDRINUSE) {
      errno = e;
      break;
    }
  }
  // The claim still holds: later starts find it and end without an answer.
  ZLOG_WARN(kTarget, "Later starts cannot reach this one: no local socket: {}", errno_text(errno));
}

void SingleInstance::stop_listening() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  contact_.clear();
}

SingleInstance::Asked SingleInstance::ask(const std::string& contact, std::chrono::steady_clock::time_point deadline,
                                          std::string& why) {
  sockaddr_un addr{};
  const socklen_t len = abstract_address(contact, addr);
  if (len == 0) {
    why = "it published no usable socket name";
    return Asked::Unreachable;
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    why = "no socket: " + errno_text(errno);
    return Asked::Unreachable;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc = 0;
  do rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // A full queue answers EAGAIN at once on a local socket; whatever the
    // reason, the claim is looked at again while time is left.
    if (errno != EINPROGRESS) {
      why = "its socket: " + errno_text(errno);
      return Asked::Unreachable;
    }
    int error = 0;
    socklen_t error_len = sizeof error;
    if (!wait_for(fd, POLLOUT, deadline)) return Asked::NoAnswer;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) != 0 || error != 0) {
      why = "its socket: " + errno_text(error);
      return Asked::Unreachable;
    }
  }
  // The name came from the display, which any client may write to: only a
  // process of this user is asked.
  ucred peer{};
  socklen_t peer_len = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::getuid()) {
    why = "the claim's socket belongs to another user";
    return Asked::Foreign;
  }
  std::string answer;
  while (answer.size() < kShown.size()) {
    if (!wait_for(fd, POLLIN, deadline)) return Asked::NoAnswer;
    char buf[16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) {
      // Closed without an answer: the instance is ending.
      why = "it closed the connection without an answer";
      return Asked::Unreachable;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  return answer.starts_with(kShown) ? Asked::Shown : Asked::NoAnswer;
}

void SingleInstance::serve(const std::function<void()>& show) {
  if (listen_fd_ < 0) return;
  for (;;) {
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none waiting
    }
    // Any local process can reach an abstract name; only this user's are served.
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

int SingleInstance::display_fd() const { return display_ && listen_fd_ >= 0 ? display_->watch_fd() : -1; }

bool SingleInstance::keep() {
  if (!display_ || listen_fd_ < 0) return false;
  auto kept = display_->keep(contact_);
  if (!kept) {
    ZLOG_ERROR(kTarget, "Cannot keep this display's instance claim: {}; a later start may run beside this one",
               kept.error());
    return false;
  }
  switch (*kept) {
    case InstanceDisplay::Kept::Held: return true;
    case InstanceDisplay::Kept::TakenBack:
      ZLOG_WARN(kTarget, "Another program took this display's instance claim: taken back, later starts reach this one");
      return true;
    case InstanceDisplay::Kept::Lost:
      ZLOG_ERROR(kTarget,
                 "Another instance of Zemti took this display's instance claim while another program held it: "
                 "later starts reach that one, and this one no longer answers them");
      stop_listening();
      return false;
  }
  return true;
}

void SingleInstance::release() {
  if (display_) display_->release();
  stop_listening();
}

bool SingleInstance::retake() {
  if (!display_) return false;
  listen();
  auto claim = display_->claim(contact_);
  if (claim && claim->ours) return true;
  stop_listening();
  return false;
}

}  // namespace zemti
