#pragma once
// The shared HTTP client (libcurl underneath): TLS verification on, never
// verbose, a User-Agent and a total time-out per request, multipart forms,
// bodies read whole or streamed in chunks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zemti {

struct MultipartPart {
  std::string name;
  std::string data;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
};

// The floor of a transfer: one whose body moves less than `bytes_per_second`
// on average over any `period` (the first one counted from the start of the
// request, connecting included) is ended as `HttpFailure::TooSlow`.
struct LowSpeedLimit {
  long bytes_per_second;
  std::chrono::seconds period;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;       // sent as is (set Content-Type in headers)
  std::vector<MultipartPart> multipart;  // when not empty: multipart/form-data, random boundary
  bool follow_redirects = false;
  // With `follow_redirects`: the redirects are followed here, hop by hop (at
  // most 10), and each hop's absolute URL is handed to this check before any
  // connection is made to it; an error ends the request with its text. Only
  // http and https hops are ever followed. The same request (method, headers,
  // body) goes to every hop, so it must carry nothing secret.
  std::function<Status(std::string_view url)> check_hop;
  // Replaces the client's total time-out for this request (zero: none).
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<LowSpeedLimit> low_speed;
  // A stop requested through this token ends the transfer as `Aborted`
  // within about a second, also while nothing arrives.
  std::stop_token stop;
  // Called once when the final response head has arrived, with the status and
  // the declared body length; returning false aborts the transfer.
  std::function<bool(long status, std::optional<std::uint64_t> content_length)> on_head;
  // When set, the body is handed over in chunks instead of being collected;
  // returning false aborts the transfer.
  std::function<bool(std::string_view chunk)> on_chunk;
  // When set, a collected body (no `on_chunk`) longer than this ends the
  // transfer with the failure `TooLarge`, unread past the limit.
  std::optional<std::size_t> max_body;
};

struct HttpResponse {
  long status = 0;
  std::string body;  // empty when the body was streamed
  std::optional<std::uint64_t> content_length;
  std::string content_type;
};

enum class HttpFailure { None, Timeout, Connect, Aborted, TooLarge, TooSlow, Other };

struct HttpClientConfig {
  std::optional<std::string> user_agent;
  std::chrono::milliseconds timeout{0};  // total per request; zero: none
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientConfig config = {});
  // Sends one request. A transport failure (no connection, time-out, aborted
  // by a callback) is an error whose text is the client's description; any
  // HTTP status is a response. `failure` tells the kind when it is given.
  Result<HttpResponse> send(const HttpRequest& request, HttpFailure* failure = nullptr) const;
  const HttpClientConfig& config() const { return config_; }

 private:
  HttpClientConfig config_;
};

// The shared client's settings: User-Agent "zemti-app", 30 s total time-out.
inline constexpr const char* kUserAgent = "zemti-app";
HttpClientConfig apply_user_agent(HttpClientConfig config);
HttpClientConfig shared_client_config();

// The standard reason phrase of a status code, or "<unknown status code>".
std::string_view reason_phrase(long status);
// "401 Unauthorized"
std::string status_line(long status);

// Whether `url` is https, or plain http to a loopback address (localhost,
// 127.0.0.0/8, ::1): the rule for every hop of a download that installs code
// or models. False for a text that is not a URL.
bool is_secure_or_loopback_url(std::string_view url);
bool is_loopback_host(std::string host);

// The absolute URL a redirect's Location names, read against the URL it came
// from the way libcurl reads it when it follows redirects itself: spaces and
// bytes outside ASCII are percent-encoded; control characters make it invalid.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location);

// `text` with what the URLs in it may carry of secrets left out, for a log
// line: the user name and password ("https://host/..."), and the query and
// fragment, shown as "?…" (a signed link's signature, a token).
std::string without_url_secrets(std::string_view text);

// True when the text holds an ASCII control character (usable in no header).
bool has_control_chars(std::string_view s);

}  // namespace zemti
