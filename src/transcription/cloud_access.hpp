#pragma once
// What decides whether the cloud engine can be used: the API key and the
// connectivity probe.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace zemti {

// "GROQ_API_KEY", read anew at every call: absent, not valid UTF-8 or blank
// after trimming gives no key; otherwise the value exactly as stored.
std::optional<std::string> cloud_api_key();

struct ProbeHost {
  std::string host;
  std::string port;
  bool operator==(const ProbeHost&) const = default;
};

// The hosts the connectivity probe tries, in order. ZEMTI_PROBE_HOSTS
// ("host:port,host:port") replaces the two public defaults.
std::vector<ProbeHost> probe_hosts();

// True as soon as a TCP connection to one probe host is established (it is
// closed at once, nothing is sent); each attempt, name lookup included, is
// bounded by `per_host`. Never fails. Blocks the calling thread.
bool check_online(std::chrono::milliseconds per_host = std::chrono::seconds(2));

}  // namespace zemti
