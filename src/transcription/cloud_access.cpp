/*
 * Reads the cloud key from the environment and probes connectivity by opening plain TCP
 * connections. check_online walks probe_hosts in order and calls try_connect on each. try_connect
 * hands name resolution to a detached thread sharing a Lookup with the caller, then runs an asio
 * connect on the calling thread, both under one deadline per host.
 */
#include "transcription/cloud_access.hpp"

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "common/text.hpp"

namespace zemti {

std::optional<std::string> cloud_api_key() {
  const char* raw = std::getenv("GROQ_API_KEY");
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  // A key of only whitespace counts as absent, yet a key with surrounding whitespace is returned
  // untrimmed.
  if (text::trim(value).empty()) return std::nullopt;
  return value;
}

std::vector<ProbeHost> probe_hosts() {
  const char* over = std::getenv("ZEMTI_PROBE_HOSTS");
  // An unset or empty variable keeps the defaults; a set one replaces them, so a value of only
  // commas gives no hosts and the probe reports offline.
  if (!over || !*over) {
    return {{"connectivity-check.ubuntu.com", "80"}, {"nmcheck.gnome.org", "80"}};
  }
  std::vector<ProbeHost> hosts;
  std::string_view rest(over);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    item = text::trim(item);
    if (item.empty()) continue;
    // The last colon splits, so "h:8080" gives host h and port 8080; an item without a colon gets
    // port 80.
    auto colon = item.rfind(':');
    if (colon == std::string_view::npos) {
      hosts.push_back({std::string(item), "80"});
    } else {
      hosts.push_back({std::string(item.substr(0, colon)), std::string(item.substr(colon + 1))});
    }
  }
  return hosts;
}

namespace {

// Shared through shared_ptr by the caller and the lookup thread, so whichever finishes last frees
// it; done and endpoints are touched only under mu.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

// One bounded attempt: resolve, then connect to the first address that takes
// it. The lookup runs on a thread of its own so that a slow resolver cannot
// stretch the bound; it finishes in the background when abandoned.
bool try_connect(const ProbeHost& target, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto lookup = std::make_shared<Lookup>();
  // The target is copied into the thread because the thread can outlive this call.
  std::thread([lookup, target] {
    std::vector<asio::ip::tcp::endpoint> found;
    try {
      asio::io_context io;
      asio::ip::tcp::resolver resolver(io);
      std::error_code ec;
      auto results = resolver.resolve(target.host, target.port, ec);
      if (!ec) {
        for (const auto& entry : results) found.push_back(entry.endpoint());
      }
    } catch (const std::exception&) {
    }
    std::lock_guard lock(lookup->mu);
    lookup->endpoints = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();

  std::vector<asio::ip::tcp::endpoint> endpoints;
  {
    std::unique_lock lock(lookup->mu);
    // The same deadline bounds the connect below, so a slow lookup leaves less time to connect.
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return false;
    endpoints = lookup->endpoints;
  }
  if (endpoints.empty()) return false;

  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  bool connected = false;
  asio::async_connect(socket, endpoints, [&](const std::error_code& ec, const asio::ip::tcp::endpoint&) {
    connected = !ec;
  });
  // run_until returns at the deadline with the connect possibly pending; closing the socket aborts
  // it, and the second run lets its handler fire while `connected` and the socket still exist.
  io.run_until(deadline);
  std::error_code ignored;
  socket.close(ignored);
  if (!io.stopped()) {
    io.restart();
    io.run();  // lets the aborted connect finish
  }
  return connected;
}

}  // namespace

bool check_online(std::chrono::milliseconds per_host) {
  for (const auto& host : probe_hosts()) {
    try {
      if (try_connect(host, per_host)) return true;
    } catch (const std::exception&) {
      // A probe that cannot even start counts as unreachable.
    }
  }
  return false;
}

}  // namespace zemti
