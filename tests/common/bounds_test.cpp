/*
 * Checks the bounds that guard outside input: JSON nesting depth enforced while the text is
 * parsed, error text cut at whole UTF-8 characters, quoted input escaped and cut, and HTTP bodies
 * stopped at a per-request byte limit. Each test runs a table of cases through one function. The
 * HTTP test uses a loopback server with one handler that declares its body size and one that
 * streams without end.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/http.hpp"
#include "common/json_limits.hpp"
#include "common/net_limits.hpp"
#include "support/loopback_server.hpp"

namespace zemti {
namespace {

// Builds depth copies of open, then inner, then depth copies of close: nested(2) gives [[]] and
// nested(1, "{\"a\":", "}", "1") gives {"a":1}, so depth counts container levels exactly.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view inner = "") {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonDepth, BoundIsCheckedWhileParsing) {
  struct Case {
    std::string text;
    bool ok;
    std::string error;  // prefix
  };
  // kMaxJsonDepth levels pass and one more fails, in both the array and the object form, which
  // pins the bound at that level. The 32 MiB unclosed text must fail with the depth message, not a
  // parse error, so depth is checked as the text is read.
  const Case cases[] = {
      {"{}", true, ""},
      {nested(kMaxJsonDepth), true, ""},
      {nested(kMaxJsonDepth + 1), false, "nesting deeper than 64 levels"},
      {nested(kMaxJsonDepth, "{\"a\":", "}", "1"), true, ""},
      {nested(kMaxJsonDepth + 1, "{\"a\":", "}", "1"), false, "nesting deeper than 64 levels"},
      {"{\"settings\":" + nested(10000) + "}", false, "nesting deeper than 64 levels"},
      // Unclosed: refused at the bound, long before the end of the text.
      {std::string(32u << 20, '['), false, "nesting deeper than 64 levels"},
      {"[1,2", false, "[json.exception.parse_error"},
      {"", false, "[json.exception.parse_error"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_bounded(c.text);
    ASSERT_EQ(parsed.ok(), c.ok) << c.text.substr(0, 80);
    if (!c.ok) {
      // rfind at position 0 tests only for a prefix; check_json_text must then report the same
      // error text as the full parse.
      EXPECT_EQ(parsed.error().rfind(c.error, 0), 0u) << parsed.error();
      EXPECT_EQ(check_json_text(c.text).error(), parsed.error());
    } else {
      EXPECT_LE(json_depth(*parsed), kMaxJsonDepth);
    }
  }
  // The deepest path here is outer array, object, array, array, which gives 4; a bare number has
  // depth 0.
  EXPECT_EQ(json_depth(json::parse("[1,{\"a\":[[]]},2]")), 4u);
  EXPECT_EQ(json_depth(json(5)), 0u);
  // The ordered parse keeps keys in text order, so b comes first even though a sorts before it.
  auto ordered = parse_ordered_json_bounded(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered.ok());
  EXPECT_EQ(ordered->begin().key(), "b");
}

TEST(NetLimits, ErrorTextsAreCutAtAWholeCharacter) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string body;
    std::size_t limit;
    std::string shown;
  };
  // With limit 5 at most 5 bytes of the body are kept before the cut marker. In abcd plus é, the
  // two-byte é would end at byte 6, so only abcd is kept. abc plus é fills exactly 5 bytes, so é
  // is kept.
  const Case cases[] = {
      {"short", 5, "short"},
      {"longer", 5, "longe\xE2\x80\xA6"},
      {"abcd" + e, 5, "abcd\xE2\x80\xA6"},  // é would be split: left out whole
      {"abc" + e + "x", 5, "abc" + e + "\xE2\x80\xA6"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_for_display(c.body, c.limit), c.shown) << c.body;
  EXPECT_EQ(limit_text(8 * kMiB), "8 MiB");
  EXPECT_EQ(limit_text(4 * kKiB), "4 KiB");
  EXPECT_EQ(limit_text(1000), "1000 bytes");
}

// Outside text quoted in an error or a log line: control characters shown
// escaped, invalid UTF-8 replaced, cut to 256 bytes with "…".
TEST(NetLimits, QuotedInputIsEscapedAndCut) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain é", "plain é"},
      {"a\rb\nc\td", "a\\rb\\nc\\td"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0z", 5), "nul\\x00z"},
      {"c1\xC2\x85", "c1\\u{85}"},
      {"bad\xFF", "bad\xEF\xBF\xBD"},
      {std::string(300, 'k'), std::string(256, 'k') + "\xE2\x80\xA6"},
      {std::string(100 * 1024, '\r'),
       [] {
         std::string s;
         for (int i = 0; i < 128; ++i) s += "\\r";
         return s + "\xE2\x80\xA6";
       }()},
  };
  for (const auto& [input, shown] : cases) EXPECT_EQ(quote_input(input), shown) << input.substr(0, 40);
}

TEST(HttpClient, CollectedBodiesStopAtTheirLimit) {
  testing::LoopbackServer srv;
  srv.server().Get("/declared", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'd'), "text/plain");
  });
  srv.server().Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
      if (offset > (64u << 20)) return false;  // the client stopped long before
      std::string block(16384, 'e');
      return sink.write(block.data(), block.size());
    });
  });
  srv.start();
  HttpClient client(apply_user_agent({}));
  // Both paths exceed 4096 bytes: /declared states its 5000-byte length, /endless states no total.
  // Each way of learning the size must end in TooLarge.
  for (const char* path : {"/declared", "/endless"}) {
    HttpRequest req;
    req.url = srv.url(path);
    req.max_body = 4096;
    HttpFailure kind = HttpFailure::None;
    auto resp = client.send(req, &kind);
    ASSERT_FALSE(resp.ok()) << path;
    EXPECT_EQ(kind, HttpFailure::TooLarge) << path;
    EXPECT_NE(resp.error().find("the response body is larger than 4 KiB"), std::string::npos) << resp.error();
  }
  HttpRequest fits;
  fits.url = srv.url("/declared");
  // A limit equal to the body size passes, so the bound is inclusive.
  fits.max_body = 5000;
  auto resp = client.send(fits);
  ASSERT_TRUE(resp.ok()) << resp.error();
  EXPECT_EQ(resp->body.size(), 5000u);
}

}  // namespace
}  // namespace zemti
