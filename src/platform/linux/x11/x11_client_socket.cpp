#include "platform/linux/x11/x11_client_socket.hpp"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <netinet/tcp.h>

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>

namespace zemti::x11 {

namespace {

// What the kernel tells of one unix socket.
struct UnixSocket {
  std::string name;  // the address it is bound to, empty when none
  ino_t peer = 0;    // the socket it is connected to
  std::size_t unread = 0;
};

std::string plain_name(const char* bytes, std::size_t len) {
  if (len > 0 && bytes[0] == '\0') ++bytes, --len;  // an abstract name
  std::string out(bytes, len);
  if (const auto end = out.find('\0'); end != std::string::npos) out.resize(end);
  return out;
}

// Every unix socket of this network namespace, by inode; nullopt when the
// kernel does not answer.
std::optional<std::map<ino_t, UnixSocket>> unix_sockets() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_states = UINT_MAX;
  ask.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_PEER | UDIAG_SHOW_RQLEN;
  if (::send(fd, &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) {
    ::close(fd);
    return std::nullopt;
  }
  std::map<ino_t, UnixSocket> out;
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        ::close(fd);
        return out;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        ::close(fd);
        return std::nullopt;
      }
      const auto* msg = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
      UnixSocket& s = out[msg->udiag_ino];
      int attr_left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *msg));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<unix_diag_msg*>(msg) + 1); RTA_OK(a, attr_left);
           a = RTA_NEXT(a, attr_left)) {
        const char* data = static_cast<const char*>(RTA_DATA(a));
        const std::size_t len = RTA_PAYLOAD(a);
        if (a->rta_type == UNIX_DIAG_NAME) {
          s.name = plain_name(data, len);
        } else if (a->rta_type == UNIX_DIAG_PEER && len >= sizeof(__u32)) {
          __u32 peer;
          std::memcpy(&peer, data, sizeof peer);
          s.peer = peer;
        } else if (a->rta_type == UNIX_DIAG_RQLEN && len >= sizeof(unix_diag_rqlen)) {
          unix_diag_rqlen q;
          std::memcpy(&q, data, sizeof q);
          // For a listening socket this counts connections not yet accepted.
          if (msg->udiag_state != TCP_LISTEN) s.unread = q.udiag_rqueue;
        }
      }
    }
  }
  ::close(fd);
  return std::nullopt;
}

}  // namespace

std::string peer_socket_name(int fd) {
  sockaddr_un addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sun_family != AF_UNIX) return {};
  const std::size_t path_at = offsetof(sockaddr_un, sun_path);
  return len > path_at ? plain_name(addr.sun_path, len - path_at) : std::string();
}

std::optional<std::set<ino_t>> connections_to(pid_t pid, const std::string& server_name) {
  if (server_name.empty()) return std::set<ino_t>{};
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fds.c_str());
  if (!dir) return std::nullopt;
  std::set<ino_t> held;
  bool shown = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    shown = true;
    target[n] = '\0';
    unsigned long long inode = 0;
    if (std::sscanf(target, "socket:[%llu]", &inode) == 1) held.insert(static_cast<ino_t>(inode));
  }
  ::closedir(dir);
  if (!shown) return std::nullopt;  // a process without open files reads no display either
  const auto all = unix_sockets();
  if (!all) return std::nullopt;
  std::set<ino_t> out;
  for (ino_t inode : held) {
    const auto s = all->find(inode);
    if (s == all->end() || s->second.peer == 0) continue;
    const auto peer = all->find(s->second.peer);
    if (peer != all->end() && peer->second.name == server_name) out.insert(inode);
  }
  return out;
}

std::optional<std::size_t> unread_bytes(const std::set<ino_t>& ends) {
  if (ends.empty()) return 0;
  const auto all = unix_sockets();
  if (!all) return std::nullopt;
  std::size_t sum = 0;
  for (ino_t inode : ends) {
    const auto s = all->find(inode);
    if (s != all->end()) sum += s->second.unread;
  }
  return sum;
}

}  // namespace zemti::x11
