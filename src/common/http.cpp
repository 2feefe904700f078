/*
 * Sends HTTP and HTTPS requests through libcurl and offers URL helpers for checking and logging
 * them. HttpClient::send builds one easy handle per call and ties a Transfer record to the header,
 * write and progress callbacks. Those callbacks pick the final response head, enforce the body
 * bound, the speed floor and stop requests, and leave flags that send turns into an HttpFailure
 * kind. With a hop check, the header callback cuts the transfer at each redirect, and send vets
 * and requests the next URL itself; otherwise libcurl follows redirects. The remaining helpers
 * resolve Location values, strip credentials and queries from URLs in text, and name status codes.
 */
#include "common/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/net_limits.hpp"
#include "common/text.hpp"

namespace zemti {
namespace {

void global_init() {
  static std::once_flag once;
  // Runs curl_global_init once per process; HttpClient's constructor calls this before any handle
  // exists.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The floor of a request: samples of the body bytes received, about one a
// second, reaching back one period.
class SpeedFloor {
 public:
  using Clock = std::chrono::steady_clock;
  // The first sample is the start with zero bytes, so the first full period is measured from the
  // start of the request.
  SpeedFloor(LowSpeedLimit limit, Clock::time_point start) : limit_(limit) { samples_.emplace_back(start, 0); }
  // False once less than the floor arrived over the last period.
  bool holds(Clock::time_point now, std::uint64_t received) {
    // A sample is added at most once a second, however often progress is reported.
    if (now - samples_.back().first >= std::chrono::seconds(1)) samples_.emplace_back(now, received);
    const auto period_ago = now - limit_.period;
    // The newest sample at least one period old stays first.
    while (samples_.size() >= 2 && samples_[1].first <= period_ago) samples_.pop_front();
    // Returns true until one whole period has passed since the oldest sample.
    if (samples_.front().first > period_ago) return true;  // not one period yet
    const auto floor =
        static_cast<std::uint64_t>(limit_.bytes_per_second) * static_cast<std::uint64_t>(limit_.period.count());
    // For example, 100 bytes/s over 10 s gives a floor of 1000; if 900 bytes arrived since the
    // oldest kept sample, the request is too slow.
    return received - samples_.front().second >= floor;
  }

 private:
  LowSpeedLimit limit_;
  std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
};

// State shared by the callbacks through their user pointer. It lives on send's stack and is only
// touched inside curl_easy_perform.
struct Transfer {
  const HttpRequest* req;
  HttpResponse* resp;
  CURL* curl;
  std::optional<SpeedFloor> floor{};
  std::uint64_t received = 0;  // body bytes of the final response
  bool head_done = false;
  bool aborted = false;
  bool too_large = false;
  bool too_slow = false;
  bool has_location = false;  // the response being read names a Location
  std::string location{};     // its value, when redirects are followed by hand
  bool redirected = false;    // the transfer ended at a redirect to follow by hand
};

// The same bound serves libcurl's own following and the hand-followed loop in send.
constexpr long kMaxRedirects = 10;

// The head that ends the exchange: not an interim 1xx, and not a redirect that
// is being followed (one with a Location to go to).
bool is_final_head(long code, bool following, bool has_location) {
  if (code >= 100 && code < 200) return false;
  // A 304, or a 3xx without a Location, ends the exchange like any other status.
  if (following && has_location && code >= 300 && code < 400 && code != 304) return false;
  return true;
}

// Only s is folded to lower case, so prefix must already be lower case.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Records the final head and hands it to the request's callback; false when
// the transfer is to end.
bool take_head(Transfer* t, long code) {
  t->head_done = true;
  t->resp->status = code;
  curl_off_t len = -1;
  // libcurl reports -1 when the length is unknown; content_length then stays unset.
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
  if (len >= 0) t->resp->content_length = static_cast<std::uint64_t>(len);
  char* ct = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) t->resp->content_type = ct;
  // A declared length over the bound ends the transfer before any body byte is accepted.
  if (t->req->max_body && t->resp->content_length && *t->resp->content_length > *t->req->max_body) {
    t->too_large = true;
    return false;
  }
  if (t->req->on_head && !t->req->on_head(code, t->resp->content_length)) {
    t->aborted = true;
    return false;
  }
  return true;
}

// libcurl calls this once per header line, the status line included. Returning anything other than
// size * n makes libcurl end the transfer with an error.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // Each response in a redirect chain has its own head, so Location is forgotten at every status
  // line.
  if (starts_with_nocase(line, "http/")) {
    t->has_location = false;  // a new response begins
    t->location.clear();
  } else if (starts_with_nocase(line, "location:")) {
    // Skips the nine characters of "location:"; an empty value counts as no Location.
    auto value = text::trim(line.substr(9));
    t->has_location = !value.empty();
    t->location = std::string(value);
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Once the final head is taken, later blank lines are ignored.
    if (t->head_done) return size * n;
    if (is_final_head(code, t->req->follow_redirects, t->has_location)) {
      if (!take_head(t, code)) return 0;
    } else if (t->req->check_hop && code >= 300) {
      // A redirect followed by hand: its body is not read; the next hop is
      // checked before it is requested.
      t->redirected = true;
      return 0;
    }
  }
  return size * n;
}

// Called by libcurl about once a second and whenever data moves.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->stop.stop_requested()) {
    t->aborted = true;
    return 1;
  }
  if (t->floor && !t->floor->holds(std::chrono::steady_clock::now(), t->received)) {
    t->too_slow = true;
    return 1;
  }
  return 0;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view chunk(data, size * n);
  t->received += chunk.size();
  // A body chunk arriving before any head was taken takes the current response code as the final
  // head.
  if (!t->head_done) {
    // Only the final response's body is delivered: its head is the final one.
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (!take_head(t, code)) return CURL_WRITEFUNC_ERROR;
  }
  // When streaming to on_chunk, the body is not kept, and max_body is checked only against the
  // declared length in take_head.
  if (t->req->on_chunk) {
    if (!t->req->on_chunk(chunk)) {
      t->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    // For example, with max_body 1000, a body of 900 and a 200-byte chunk gives 1100 > 1000, so
    // the transfer ends as too large.
    if (t->req->max_body && t->resp->body.size() + chunk.size() > *t->req->max_body) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->resp->body.append(chunk);
  }
  return size * n;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  // The libcurl-allocated text is copied and then freed with curl_free; a missing part gives
  // nothing.
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::string out(raw);
  curl_free(raw);
  return out;
}

bool is_http_scheme(const std::string& url) {
  return starts_with_nocase(url, "http://") || starts_with_nocase(url, "https://");
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // The flags libcurl itself reads a Location with.
  if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(u.get(), CURLUPART_URL);
}

bool is_loopback_host(std::string host) {
  if (host == "localhost") return true;
  // Brackets around an IPv6 literal are removed before parsing.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  // Any address whose first byte is 127 counts, such as 127.1.2.3. Only the exact lower-case name
  // "localhost" counts among names.
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string without_url_secrets(std::string_view text) {
  const auto scheme_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  };
  // Where a URL in a text ends: at white space, quotes, brackets or a control character.
  const auto ends_url = [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == '"' || c == '\'' || c == '(' || c == ')' || c == '<' ||
           c == '>' || c == '\\';
  };
  std::string out;
  std::size_t done = 0;
  for (std::size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at)) {
    std::size_t start = at;
    while (start > done && scheme_char(text[start - 1])) --start;
    std::size_t end = at + 3;
    while (end < text.size() && !ends_url(text[end])) ++end;
    // A "://" with no scheme before it is left in place, and the search goes on after it.
    if (start == at) {  // no scheme before it
      at += 3;
      continue;
    }
    const std::string_view url = text.substr(start, end - start);
    const std::size_t host_at = at + 3 - start;
    const std::size_t authority_end = std::min(url.find_first_of("/?#", host_at), url.size());
    // The last "@" before the path ends the user information, which is skipped by starting the
    // copy after it.
    const std::size_t user_end = url.substr(0, authority_end).rfind('@');
    out.append(text.substr(done, start - done));
    out.append(url.substr(0, host_at));
    const std::size_t rest_at = user_end == std::string_view::npos ? host_at : user_end + 1;
    const std::size_t secret_at = std::min(url.find_first_of("?#", authority_end), url.size());
    out.append(url.substr(rest_at, secret_at - rest_at));
    // A fragment alone is also shown as "?…".
    if (secret_at < url.size()) out.append("?…");
    done = end;
    at = end;
  }
  out.append(text.substr(done));
  return out;
}

bool is_secure_or_loopback_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host) return false;
  // https to any host passes; plain http passes only to a loopback host. Text that libcurl cannot
  // parse fails.
  return *scheme == "https" || (*scheme == "http" && is_loopback_host(*host));
}

HttpClient::HttpClient(HttpClientConfig config) : config_(std::move(config)) { global_init(); }

Result<HttpResponse> HttpClient::send(const HttpRequest& request, HttpFailure* failure) const {
  // Reset first, so the caller sees None on success.
  if (failure) *failure = HttpFailure::None;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    if (failure) *failure = HttpFailure::Other;
    return err("could not create an HTTP handle");
  }
  CURL* c = curl.get();
  HttpResponse resp;
  Transfer t{.req = &request, .resp = &resp, .curl = c};
  // libcurl writes its message here on failure; it is cleared before each hand-followed hop so a
  // stale message is not reported.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals, which threads calling send would share.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (config_.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, config_.user_agent->c_str());
  const auto timeout = request.timeout.value_or(config_.timeout);
  // One deadline covers the first request and every hand-followed hop.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A zero timeout sets no libcurl limit.
  if (timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (request.low_speed) t.floor.emplace(*request.low_speed, std::chrono::steady_clock::now());
  // The progress callback is installed only when a floor or a stop request could end the transfer.
  if (request.low_speed || request.stop.stop_possible()) {
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  }
  // With a hop check, libcurl must not follow by itself, or hops would be requested before they
  // are checked.
  const bool by_hand = request.follow_redirects && request.check_hop;
  if (request.follow_redirects && !by_hand) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  curl_slist* raw_headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    raw_headers = curl_slist_append(raw_headers, fmt::format("{}: {}", name, value).c_str());
  }
  // An empty "Expect:" removes the header libcurl would add for larger bodies.
  raw_headers = curl_slist_append(raw_headers, "Expect:");  // no 100-continue round trip
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw_headers);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!request.multipart.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& part : request.multipart) {
      curl_mimepart* p = curl_mime_addpart(mime.get());
      curl_mime_name(p, part.name.c_str());
      curl_mime_data(p, part.data.data(), part.data.size());
      if (part.filename) curl_mime_filename(p, part.filename->c_str());
      if (part.content_type) curl_mime_type(p, part.content_type->c_str());
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
  } else if (request.body) {
    // libcurl does not copy this buffer; request.body outlives the perform calls because request
    // is held for the whole of send.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "POST" && request.multipart.empty() && !request.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
  }

  // Error texts always show the URL first requested, even after hops.
  const std::string shown_url = quote_input(request.url);
  std::string url = request.url;
  CURLcode rc = curl_easy_perform(c);
  // Entered only when the transfer stopped because on_header cut it at a redirect to follow by
  // hand.
  for (long hops = 0; rc != CURLE_OK && t.redirected; ++hops) {
    // The request ended at a redirect: check the next hop, then request it.
    auto refuse = [&](const std::string& why) -> Result<HttpResponse> {
      if (failure) *failure = HttpFailure::Other;
      return err(fmt::format("error sending request for url ({}): {}", shown_url, why));
    };
    // hops counts redirects already followed: the tenth is followed at hops 9, and an eleventh is
    // refused.
    if (hops >= kMaxRedirects) return refuse(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    // Resolved against the URL just requested, not the first one.
    auto next = resolve_location(url, t.location);
    const std::string shown_next = quote_input(t.location);
    if (!next) return refuse(fmt::format("redirect to an invalid URL \"{}\"", shown_next));
    const std::string shown_hop = quote_input(*next);
    if (!is_http_scheme(*next))
      return refuse(fmt::format("redirect to \"{}\" refused: only http and https are followed", shown_hop));
    if (auto allowed = request.check_hop(*next); !allowed) {
      return refuse(fmt::format("redirect to \"{}\" refused: {}", shown_hop, allowed.error()));
    }
    if (timeout.count() > 0) {
      // For example, with 30 s total and 28 s spent, the next hop gets 2000 ms; with nothing left
      // it fails as Timeout.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        if (failure) *failure = HttpFailure::Timeout;
        return err(fmt::format("error sending request for url ({}): operation timed out", shown_url));
      }
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    url = std::move(*next);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Per-hop state is reset; head_done is still false because the redirect head was never taken.
    t.redirected = false;
    t.has_location = false;
    t.location.clear();
    errbuf[0] = 0;
    rc = curl_easy_perform(c);
  }
  if (rc != CURLE_OK) {
    HttpFailure kind = HttpFailure::Other;
    // Flags set by the callbacks come first, since libcurl reports their aborts as ordinary write
    // or callback errors.
    if (t.too_large) {
      kind = HttpFailure::TooLarge;
    } else if (t.too_slow) {
      kind = HttpFailure::TooSlow;
    } else if (t.aborted) {
      kind = HttpFailure::Aborted;
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      kind = HttpFailure::Timeout;
    } else if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST) {
      kind = HttpFailure::Connect;
    }
    if (failure) *failure = kind;
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (kind == HttpFailure::Aborted) detail = "transfer aborted";
    if (kind == HttpFailure::TooLarge) {
      detail = fmt::format("the response body is larger than {}", limit_text(*request.max_body));
    }
    if (kind == HttpFailure::TooSlow) {
      detail = fmt::format("less than {} bytes/s arrived over {} s", request.low_speed->bytes_per_second,
                           request.low_speed->period.count());
    }
    return err(fmt::format("error sending request for url ({}): {}", shown_url, detail));
  }
  // Falls back to libcurl's response code when no head was recorded.
  if (!t.head_done) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    resp.status = code;
  }
  // Only a collected body is repaired; streamed chunks reach on_chunk as they arrived.
  if (!request.on_chunk) resp.body = text::repair_utf8(resp.body);
  return resp;
}

HttpClientConfig apply_user_agent(HttpClientConfig config) {
  config.user_agent = kUserAgent;
  return config;
}

HttpClientConfig shared_client_config() {
  HttpClientConfig cfg = apply_user_agent({});
  // 30 seconds, applied when a request sets no timeout of its own.
  cfg.timeout = std::chrono::seconds(30);
  return cfg;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Any code not listed gets this placeholder text.
    default: return "<unknown status code>";
  }
}

// For example, 404 gives "404 Not Found" and 299 gives "299 <unknown status code>".
std::string status_line(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

bool has_control_chars(std::string_view s) {
  for (unsigned char ch : s) {
    // Bytes of 0x80 and above are not counted, so UTF-8 text passes.
    if (ch < 0x20 || ch == 0x7F) return true;
  }
  return false;
}

}  // namespace zemti
