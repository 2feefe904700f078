#pragma once
// A loopback server whose routes are set up front, serving until destroyed.
#include <functional>
#include <string>

#include "support/loopback_server.hpp"

namespace zemti::testing {

class MockServer {
 public:
  explicit MockServer(const std::function<void(httplib::Server&)>& routes) {
    routes(server_.server());
    server_.start();
  }
  int port() const { return server_.port(); }
  std::string url(const std::string& path = "") const { return server_.url(path); }

 private:
  LoopbackServer server_;
};

}  // namespace zemti::testing
