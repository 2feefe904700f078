/*
 * Exercises HttpClient against a loopback server. It covers multipart uploads, streamed downloads
 * through head and chunk callbacks, redirects checked hop by hop, timeouts and refused
 * connections. It also covers the helpers that resolve Location headers, judge redirect targets
 * and strip secrets from URLs in log text. The fields of HttpRequest select the behaviour. send
 * returns the response or an error text; when given a pointer, it also stores an HttpFailure kind
 * that says why it failed.
 */
#include "common/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/loopback_server.hpp"

namespace zemti {
namespace {

TEST(HttpClient, MultipartPostCarriesPartsInOrderWithUserAgentAndNoExpect) {
  testing::LoopbackServer srv;
  std::string body, content_type, ua, expect;
  srv.server().Post("/up",
                    [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                      // Rebuilds the parts in arrival order as "name|filename|type|size;".
                      std::size_t size = 0;
                      reader(
                          [&](const httplib::MultipartFormData& part) {
                            // A new part's header closes the previous part by appending its byte
                            // count, and the count appended after reader returns closes the last
                            // part.
                            if (!body.empty()) body += std::to_string(size) + ";";
                            size = 0;
                            body += part.name + "|" + part.filename + "|" + part.content_type + "|";
                            return true;
                          },
                          [&](const char*, size_t n) {
                            size += n;
                            return true;
                          });
                      body += std::to_string(size) + ";";
                      content_type = req.get_header_value("Content-Type");
                      ua = req.get_header_value("User-Agent");
                      expect = req.get_header_value("Expect");
                      // A 401 reply shows that an HTTP error status still counts as a successful
                      // send, with status and body intact.
                      res.status = 401;
                      res.set_content(R"({"error":"bad key"})", "application/json");
                    });
  srv.start();
  HttpClient client(shared_client_config());
  HttpRequest req;
  req.method = "POST";
  req.url = srv.url("/up");
  // The first part has no filename or content type, so its header fields are empty; the second
  // part sends 100000 bytes as a file.
  req.multipart = {{"model", "m1", std::nullopt, std::nullopt},
                   {"file", std::string(100000, '\x01'), "audio.wav", "audio/wav"}};
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error();
  EXPECT_EQ(resp->status, 401);
  EXPECT_EQ(resp->body, R"({"error":"bad key"})");
  EXPECT_EQ(ua, "zemti-app");
  EXPECT_EQ(expect, "");
  EXPECT_EQ(content_type.rfind("multipart/form-data; boundary=", 0), 0u);
  // m1 is 2 bytes, giving model|||2; the file part carries its filename, its type and 100000.
  EXPECT_EQ(body, "model|||2;file|audio.wav|audio/wav|100000;");
  EXPECT_EQ(status_line(401), "401 Unauthorized");
  // A code with no known reason phrase gets a placeholder text instead of an error.
  EXPECT_EQ(status_line(299), "299 <unknown status code>");
}

TEST(HttpClient, StreamsChunksFollowsRedirectsAndReportsLength) {
  testing::LoopbackServer srv;
  srv.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file", 302); });
  srv.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(300000, 'z'), "application/octet-stream");
  });
  srv.start();
  HttpClient client(apply_user_agent({}));
  HttpRequest req;
  req.url = srv.url("/moved");
  req.follow_redirects = true;
  std::optional<std::uint64_t> declared;
  long head_status = 0;
  std::size_t received = 0, chunks = 0;
  // on_head gets the status of the response after the redirect, plus its declared length of
  // 300000, before the body.
  req.on_head = [&](long status, std::optional<std::uint64_t> len) {
    head_status = status;
    declared = len;
    return true;
  };
  // With on_chunk set, the body arrives in more than one piece and resp->body stays empty.
  req.on_chunk = [&](std::string_view c) {
    received += c.size();
    ++chunks;
    return true;
  };
  auto resp = client.send(req);
  ASSERT_TRUE(resp.ok()) << resp.error();
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(declared, std::optional<std::uint64_t>(300000));
  EXPECT_EQ(received, 300000u);
  EXPECT_GT(chunks, 1u);
  EXPECT_TRUE(resp->body.empty());

  // A callback that says stop aborts the transfer as an error.
  req.on_chunk = [](std::string_view) { return false; };
  HttpFailure kind;
  auto aborted = client.send(req, &kind);
  EXPECT_FALSE(aborted.ok());
  EXPECT_EQ(kind, HttpFailure::Aborted);
}

TEST(HttpClient, CheckedRedirectsAreFollowedHopByHopAndRefusedBeforeConnecting) {
  testing::LoopbackServer srv;
  // /b is reached only by the /a case, so a total of 1 shows each hop is requested once; the
  // 100000-byte 307 body goes unused.
  std::atomic<int> redirect_bodies_asked{0};
  // A relative Location of b resolves against /a to /b, which tests a path with no leading slash.
  srv.server().Get("/a", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("b", 302); });
  srv.server().Get("/b", [&](const httplib::Request&, httplib::Response& res) {
    ++redirect_bodies_asked;
    res.status = 307;
    res.set_header("Location", "/file");
    res.set_content(std::string(100000, 'r'), "text/plain");  // never delivered
  });
  srv.server().Get("/file",
                   [](const httplib::Request&, httplib::Response& res) { res.set_content("payload", "text/plain"); });
  srv.server().Get(
      "/away", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://192.0.2.2/file", 302); });
  srv.server().Get(
      "/ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/file", 302); });
  srv.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 302); });
  srv.start();
  HttpClient client(shared_client_config());

  struct Case {
    const char* path;
    const char* error;  // empty: the file arrives
    std::vector<std::string> hops;
  };
  const std::string base = srv.url("");
  // hops lists every URL passed to check_hop; the starting URL is never passed. A refused host is
  // checked once and never contacted. An ftp target is refused before check_hop runs. A redirect
  // to itself is checked 10 times before the redirect limit stops it.
  const Case cases[] = {
      {"/a", "", {base + "/b", base + "/file"}},
      // Refused by the check: no connection to the address is ever made.
      {"/away", "redirect to \"http://192.0.2.2/file\" refused: not loopback", {"http://192.0.2.2/file"}},
      {"/ftp", "redirect to \"ftp://127.0.0.1/file\" refused: only http and https are followed", {}},
      {"/loop", "Maximum (10) redirects followed", std::vector<std::string>(10, base + "/loop")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> hops;
    HttpRequest req;
    req.url = srv.url(c.path);
    req.follow_redirects = true;
    req.check_hop = [&](std::string_view url) -> Status {
      hops.emplace_back(url);
      // Only URLs that contain the loopback address pass; the error text returned here ends up
      // inside the send error.
      if (url.find("127.0.0.1") == std::string_view::npos) return err("not loopback");
      return {};
    };
    long head_status = 0;
    req.on_head = [&](long status, std::optional<std::uint64_t>) {
      head_status = status;
      return true;
    };
    auto resp = client.send(req);
    EXPECT_EQ(hops, c.hops);
    if (*c.error == 0) {
      ASSERT_TRUE(resp.ok()) << resp.error();
      EXPECT_EQ(head_status, 200);
      EXPECT_EQ(resp->body, "payload");
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().find(c.error), std::string::npos) << resp.error();
      // head_status stays 0 when the request fails, so on_head is not called for redirect
      // responses, only for the final one.
      EXPECT_EQ(head_status, 0);
    }
  }
  EXPECT_EQ(redirect_bodies_asked, 1);
}

// A Location is read as libcurl reads it when it follows redirects itself:
// spaces and bytes outside ASCII are encoded (a space in the query as "+"),
// control characters make it invalid; and the hop rule of downloads.
TEST(HttpClient, LocationsResolveAsTheLibraryReadsThem) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"c d.bin", "http://h/a/c%20d.bin"},
      {"/x y.bin?q r", "http://h/x%20y.bin?q+r"},
      {"https://other/\xC3\xBC.bin", "https://other/%c3%bc.bin"},
      {"../up%20already.bin", "http://h/up%20already.bin"},
      {"/a\rb", std::nullopt},
      {"/a\x1b[0m", std::nullopt},
  };
  for (const auto& [location, resolved] : cases) {
    EXPECT_EQ(resolve_location("http://h/a/b.bin", location), resolved) << location;
  }
  const std::pair<const char*, bool> hops[] = {
      {"https://example.com/m.bin", true}, {"http://127.0.0.1:8/m.bin", true},
      {"http://localhost/m", true},        {"http://[::1]:8/m", true},
      {"http://0.0.0.0:8/m.bin", false},   {"http://192.0.2.2/m", false},
      {"ftp://127.0.0.1/m", false},        {"not a url", false},
  };
  for (const auto& [url, ok] : hops) EXPECT_EQ(is_secure_or_loopback_url(url), ok) << url;
}

TEST(HttpClient, TimeOutAndRefusedConnectionAreErrors) {
  testing::LoopbackServer srv;
  std::atomic<bool> release{false};
  srv.server().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
    // The handler stalls up to 100 times 50 ms, 5 seconds in all, but ends once release is set, so
    // the server can stop soon after the 300 ms client timeout.
    for (int i = 0; i < 100 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    res.set_content("late", "text/plain");
  });
  srv.start();
  HttpClient client(shared_client_config());
  HttpRequest req;
  req.url = srv.url("/stall");
  req.timeout = std::chrono::milliseconds(300);
  HttpFailure kind;
  auto r = client.send(req, &kind);
  release = true;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(kind, HttpFailure::Timeout);
  EXPECT_FALSE(r.error().empty());

  // Once the server stops, its port refuses connections, and send must report that as Connect
  // rather than Timeout.
  int port = srv.port();
  srv.stop();
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto refused = client.send(req, &kind);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(kind, HttpFailure::Connect);
}

// What a log line keeps of the URLs in a text: no user name or password, no
// query or fragment; the rest of the text as it was.
TEST(HttpClient, LogLinesKeepNoSecretOfAUrl) {
  // Only text with a scheme before :// is treated as a URL. User info before @ in the host part is
  // removed, and a query or fragment becomes ?…, while an @ in the path stays. Text without a
  // scheme is left as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"error sending request for url (http://u:p@127.0.0.1:9/repo/x.bin?key=s): Failed",
       "error sending request for url (http://127.0.0.1:9/repo/x.bin?…): Failed"},
      {R"(redirect to "https://cdn.example/f?X-Signature=abc#part" refused)",
       R"(redirect to "https://cdn.example/f?…" refused)"},
      {"https://token@host", "https://host"},
      {"https://host/a@b#frag and ftp://h?x", "https://host/a@b?… and ftp://h?…"},
      {"https://host/path", "https://host/path"},
      {"no URL: user@host, ://x?y", "no URL: user@host, ://x?y"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(without_url_secrets(text), logged) << text;
}

}  // namespace
}  // namespace zemti
