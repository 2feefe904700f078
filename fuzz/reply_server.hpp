#pragma once
// A loopback server for the reply fuzzers: each call answers one request with
// a response made from the fuzzer's bytes. The first byte picks the status,
// the second how the body is framed (declared length, chunked, ended by the
// close, or the bytes as the whole raw response).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace zemti::fuzz {

class ReplyServer {
 public:
  ReplyServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  // Builds the response from `input`; serve() answers with it once.
  static std::string response(const std::uint8_t* data, std::size_t size) {
    static constexpr int kStatus[] = {200, 200, 200, 201, 204, 302, 400, 401, 404, 429, 500, 503, 599};
    if (size < 2) return "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const int status = kStatus[data[0] % (sizeof kStatus / sizeof kStatus[0])];
    const int framing = data[1] % 4;
    std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
    if (framing == 3) return std::string(body);
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/event-stream\r\n";
    if (framing == 0) {
      out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      out += body;
    } else if (framing == 1) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      for (std::size_t i = 0; i < body.size(); i += 7) {
        std::string_view piece = body.substr(i, 7);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", piece.size());
        (out += head) += piece;
        out += "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Connection: close\r\n\r\n";
      out += body;
    }
    return out;
  }

  // Answers one request on a thread of its own; join() waits for it.
  void serve(std::string reply) {
    thread_ = std::thread([this, reply = std::move(reply)] {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      read_request(c);
      for (std::size_t sent = 0; sent < reply.size();) {
        ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    });
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Reads the head and the declared body so that the client is never cut off
  // while it still sends.
  static void read_request(int c) {
    std::string got;
    std::size_t need = std::string::npos;
    char buf[16384];
    while (got.size() < need) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 2000) != 1) return;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        auto end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::size_t length = 0;
        for (std::size_t at = 0; at < end;) {
          auto eol = got.find("\r\n", at);
          std::string line = got.substr(at, eol - at);
          for (auto& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
          at = eol + 2;
        }
        need = end + 4 + length;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace zemti::fuzz
