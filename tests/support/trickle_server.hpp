#pragma once
// A loopback HTTP server for slow transfers: every request is answered with a
// head that promises a body, and then the body trickles, one byte per
// interval, or never comes. Each connection is served on a thread of its own,
// so any number of them trickle at once. Stopping (or destroying) it closes
// every connection and joins every thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zemti::testing {

class TrickleServer {
 public:
  struct Options {
    // Between two bytes of the body; zero: the body never comes.
    std::chrono::milliseconds interval{900};
    std::size_t length = 1 << 20;  // the Content-Length promised
    bool send_head = true;         // false: the request is never answered
  };

  explicit TrickleServer(Options options) : options_(options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    accepter_ = std::thread([this] { accept_loop(); });
  }
  ~TrickleServer() { stop(); }
  TrickleServer(const TrickleServer&) = delete;
  TrickleServer& operator=(const TrickleServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Waits until `n` requests have come in; false when they did not in time.
  bool wait_requests(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_ >= n; });
  }
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // Closes every connection (the clients see the body cut short).
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }

 private:
  bool stopped() {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  void accept_loop() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 || stopped()) return;
      if (!(p.revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopped()) return;
        continue;
      }
      connections_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0 || stopped()) return close_connection(c);
      if (!(p.revents & POLLIN)) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return close_connection(c);
      request.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      ++requests_;
    }
    cv_.notify_all();
    if (options_.send_head) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                               std::to_string(options_.length) + "\r\nConnection: close\r\n\r\n";
      if (!send_all(c, head)) return close_connection(c);
    }
    std::size_t sent = 0;
    std::unique_lock lock(mu_);
    while (!stopped_) {
      const auto wait = options_.interval.count() > 0 && options_.send_head && sent < options_.length
                            ? options_.interval
                            : std::chrono::milliseconds(24 * 3600 * 1000);
      if (cv_.wait_for(lock, wait, [&] { return stopped_; })) break;
      lock.unlock();
      const bool ok = send_all(c, "z");
      lock.lock();
      if (!ok) break;
      ++sent;
    }
    lock.unlock();
    close_connection(c);
  }

  static bool send_all(int c, const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::send(c, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  static void close_connection(int c) {
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Options options_;
  int fd_ = -1;
  int port_ = 0;
  std::thread accepter_;
  std::vector<std::thread> connections_;  // touched by the accepter, then by stop() after it ended
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;
  bool stopped_ = false;
};

}  // namespace zemti::testing
