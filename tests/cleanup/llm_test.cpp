/*
 * Tests polish_with_llm against MockChat, a loopback chat-completion server picked through the
 * ZEMTI_MOCK_GROQ_URL environment variable. It checks the request sent, the system prompt, and the
 * parsing of the event stream, where each content piece is typed as it arrives. Error statuses,
 * unreachable endpoints, cut or stalled streams, and the way clean_text falls back to its local
 * text are covered too. Each test sets mock.script_ before calling, and MockChat records the last
 * request under its mutex for later checks.
 */
#include "cleanup/llm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cleanup/cleanup.hpp"
#include "common/net_limits.hpp"
#include "support/loopback_server.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;

// A loopback chat-completion server that answers with a scripted body.
class MockChat {
 public:
  // With a status other than 200, the first chunk is sent as the whole body and the remaining
  // fields are ignored.
  struct Script {
    int status = 200;
    std::vector<std::string> chunks;  // written one by one, flushed each time
    bool cut = false;                 // drop the connection after the chunks
    bool stall = false;               // hang after the chunks until released
  };

  MockChat() {
    // Matches any path, so the tests can choose the URL freely.
    server_.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        ++requests_;
        body_ = req.body;
        // A query string shows up only as "?q", which proves parameters arrived without depending
        // on how they were parsed.
        path_ = req.path + (req.params.empty() ? "" : "?q");
        auth_ = req.get_header_value("Authorization");
        content_type_ = req.get_header_value("Content-Type");
      }
      // Each request takes its own copy, which the stream provider lambda holds for the life of
      // the response.
      Script s = script_;
      res.status = s.status;
      if (s.status != 200) {
        res.set_content(s.chunks.empty() ? "" : s.chunks[0], "application/json");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this, s](size_t, httplib::DataSink& sink) {
        for (const auto& c : s.chunks) {
          // A failed write means the client has gone, so the provider stops at once.
          if (!sink.write(c.data(), c.size())) return false;
        }
        if (s.stall) {
          std::unique_lock lock(mu_);
          // Holds the response open after the chunks until the destructor sets released_, or until
          // 20 s have passed.
          cv_.wait_for(lock, 20s, [this] { return released_; });
        }
        // Returning false without done() ends the connection mid-stream, which the client sees as
        // a cut stream.
        if (s.cut) return false;
        sink.done();
        return true;
      });
    });
    server_.start();
  }
  // Releases any stalled provider before stopping the server, so stopping does not wait out the 20
  // s stall.
  ~MockChat() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
  }

  std::string url(const std::string& path = "/mock/chat") const {
    return server_.url(path);
  }
  // Public so tests can set it before each request.
  Script script_;
  int requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::string body() {
    std::lock_guard lock(mu_);
    return body_;
  }
  std::string path() {
    std::lock_guard lock(mu_);
    return path_;
  }
  std::string auth() {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::string content_type() {
    std::lock_guard lock(mu_);
    return content_type_;
  }

 private:
  testing::LoopbackServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int requests_ = 0;
  std::string body_, path_, auth_, content_type_;
};

// Builds one event of the form data: {"choices":[{"delta":{"content":...}}]} followed by a blank
// line.
std::string event(std::string_view content) {
  return "data: " + dump_compact(json{{"choices", json::array({{{"delta", {{"content", content}}}}})}}) + "\n\n";
}

struct Typed {
  std::vector<std::string> pieces;
  TypingCallback callback() {
    return [this](std::string_view s) { pieces.emplace_back(s); };
  }
};

class Polish : public ::testing::Test {
 protected:
  MockChat mock;
  // Members are built in declaration order, so mock exists before its URL is read here.
  testing::ScopedEnv url{"ZEMTI_MOCK_GROQ_URL", mock.url()};
  HttpClient client{shared_client_config()};
  Typed typed;
  // Uses a fixed key and the Default context, so tests only vary the text.
  Result<PolishOutcome> run(std::string_view text = "hello there") {
    return polish_with_llm(text, "key-123", WritingContext::Default, client, typed.callback());
  }
};

TEST_F(Polish, RequestIsSentAsGivenToTheWholeMockUrl) {
  // The whole mock URL, path and query included, is used as given rather than joined to a fixed
  // path.
  testing::ScopedEnv u("ZEMTI_MOCK_GROQ_URL", mock.url("/exact/path?x=1"));
  mock.script_.chunks = {"data: [DONE]\n\n"};
  // The text " hi " is sent untrimmed between the dictation tags.
  auto r = polish_with_llm(" hi ", "key-123", WritingContext::Email, client, typed.callback());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(mock.path(), "/exact/path?q");
  EXPECT_EQ(mock.auth(), "Bearer key-123");
  EXPECT_EQ(mock.content_type(), "application/json");
  ordered_json want;
  want["model"] = "llama-3.3-70b-versatile";
  want["messages"] = ordered_json::array(
      {ordered_json{{"role", "system"}, {"content", polish_system_prompt(WritingContext::Email)}},
       ordered_json{{"role", "user"}, {"content", "<dictation> hi </dictation>"}}});
  want["temperature"] = 0.2;
  want["max_tokens"] = 800;
  want["stream"] = true;
  EXPECT_EQ(mock.body(), dump_compact(want));
  // Also pins the byte form of the tail: key order, and 0.2 written without extra digits.
  EXPECT_NE(mock.body().find(R"("temperature":0.2,"max_tokens":800,"stream":true})"), std::string::npos);
}

TEST(PolishPrompt, FixedTextAndContextLines) {
  const std::pair<WritingContext, const char*> lines[] = {
      {WritingContext::Default, "Context: Standard text. Write in clean, professional, natural English."},
      {WritingContext::Email, "Context: Email. Write in clear, professional, well-structured sentences."},
      {WritingContext::Chat, "Context: Chat (Slack/Discord). Keep it concise, natural, and conversational."},
      {WritingContext::Code, "Context: Technical/Code. Be concise. Preserve technical terms and acronyms exactly."},
      {WritingContext::Notes, "Context: Notes. Keep a natural, clean flow."},
  };
  for (const auto& [ctx, line] : lines) {
    std::string p = polish_system_prompt(ctx);
    // Each prompt ends with the context line and the tag line, set off from the fixed body by a
    // blank line.
    std::string tail = std::string("\n\n") + line + "\nINPUT TEXT IS INSIDE <dictation>...</dictation> TAGS.";
    ASSERT_GT(p.size(), tail.size());
    EXPECT_EQ(p.substr(p.size() - tail.size()), tail);
    std::string prompt = p.substr(0, p.size() - tail.size());
    // 1,614 characters, one of them the three-byte em dash.
    EXPECT_EQ(prompt.size(), 1614u + 2u);
    EXPECT_EQ(prompt.rfind("You are an elite AI copy editor.", 0), 0u);
    EXPECT_NE(prompt.find("flow naturally\xE2\x80\x94not too short"), std::string::npos);
    EXPECT_EQ(prompt.substr(prompt.size() - 19), "or quotation marks.");
  }
}

// Pieces are typed raw, quotes included, while r->text is the joined answer with outer quotes
// removed. Junk events are skipped without logging: a comment line, non-JSON data, an error
// object, empty choices, and missing or null content. Only the first choice counts. A line or a
// UTF-8 character split across chunks is joined, CRLF and CR line ends are read, and nothing after
// [DONE] is typed.
TEST_F(Polish, PiecesAreTypedAsTheyArriveAndJunkIsSkipped) {
  testing::LogCapture logs;
  std::string hello = event("\"Hello");
  mock.script_.chunks = {
      ": keep-alive comment\n\n",
      hello.substr(0, 9),  // a line split across chunks
      hello.substr(9),
      "data: not json\n\n",
      "data: {\"error\":{\"message\":\"overloaded\"}}\n\n",
      "data: {\"choices\":[]}\n\n",
      "data: {\"choices\":[{\"delta\":{}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":null}}]}\n\n",
      "data: {\"choices\":[{\"delta\":{\"content\":\" th\xC3",  // é split across chunks
      "\xA9re\"}},{\"delta\":{\"content\":\"IGNORED\"}}]}\r\n\r\n",
      "event: message\nid: 7\ndata: {\"choices\":[{\"delta\":{\"content\":\".\\\"\"}}]}\r\r",
      "data: [DONE]\n\n",
      event("AFTER DONE"),
  };
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"\"Hello", " th\xC3\xA9re", ".\""}));
  EXPECT_EQ(r->text, "Hello th\xC3\xA9re.");
  EXPECT_TRUE(r->typed);
  EXPECT_TRUE(logs.messages("zemti_lib::cleanup::llm").empty());
  EXPECT_EQ(mock.requests(), 1);
}

// A stream that simply ends is a success. An event holding invalid UTF-8 is dropped whole and
// logged once, and later events still arrive.
TEST_F(Polish, MissingDoneIsNotAnErrorAndInvalidUtf8EventIsLogged) {
  testing::LogCapture logs;
  mock.script_.chunks = {"data: {\"choices\":[{\"delta\":{\"content\":\"bad \xFF\"}}]}\n\n", event("Fine")};
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Fine");
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"Fine"}));
  EXPECT_EQ(logs.count("Error parsing SSE stream: invalid UTF-8 in event data"), 1u);
}

TEST_F(Polish, BlankAndQuoteOnlyAnswers) {
  // White space alone counts as blank: r->text falls back to the input and typed is false, so the
  // caller types its own text.
  mock.script_.chunks = {event("  "), event("\n"), "data: [DONE]\n\n"};
  auto r = run("local text");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "local text");
  EXPECT_FALSE(r->typed);

  typed.pieces.clear();
  // Quote-only pieces are still typed as they stream, and stripping them leaves an empty answer
  // that counts as typed.
  mock.script_.chunks = {event("\""), event("''"), event("\""), "data: [DONE]\n\n"};
  r = run("local text");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, "");
  EXPECT_TRUE(r->typed);
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"\"", "''", "\""}));
}

TEST_F(Polish, EmptyTextMakesNoRequest) {
  // Input that is only white space is returned as it was, with no request made.
  auto r = run(" \n ");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->text, " \n ");
  EXPECT_FALSE(r->typed);
  EXPECT_EQ(mock.requests(), 0);
}

TEST_F(Polish, ErrorStatusCarriesTheBody) {
  mock.script_.status = 429;
  mock.script_.chunks = {R"({"error":{"message":"Rate limit reached"}})"};
  auto r = run();
  ASSERT_FALSE(r.ok());
  // The error holds the status code, its reason phrase and the raw body, and nothing is typed.
  EXPECT_EQ(r.error(), R"(Groq returned 429 Too Many Requests: {"error":{"message":"Rate limit reached"}})");
  EXPECT_TRUE(typed.pieces.empty());
}

TEST_F(Polish, UnreachableEndpointFailsBeforeTyping) {
  // A refused connection, an unparsable URL and an empty URL all fail before any piece is typed.
  for (const char* bad : {"http://127.0.0.1:1/chat", "not a url", ""}) {
    testing::ScopedEnv u("ZEMTI_MOCK_GROQ_URL", bad);
    auto r = run();
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().rfind("Request failed: ", 0), 0u) << r.error();
  }
  EXPECT_TRUE(typed.pieces.empty());
}

TEST_F(Polish, CutStreamKeepsWhatArrived) {
  testing::LogCapture logs;
  // The last chunk is a partial line that never ends, so it is dropped with one warning once the
  // connection is cut.
  mock.script_.chunks = {event("Half "), event("way"), "data: {\"choi"};
  mock.script_.cut = true;
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->text, "Half way");
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"Half ", "way"}));
  auto warns = logs.messages("zemti_lib::cleanup::llm");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].rfind("Error parsing SSE stream: ", 0), 0u);
  EXPECT_EQ(mock.requests(), 1);  // never resent
}

TEST_F(Polish, TimeOutMidStreamKeepsWhatArrived) {
  testing::LogCapture logs;
  HttpClientConfig cfg = shared_client_config();
  // A timeout shorter than the stall makes the read time out after the first event has arrived.
  cfg.timeout = 1500ms;
  HttpClient short_client(cfg);
  mock.script_.chunks = {event("First")};
  mock.script_.stall = true;
  auto r = polish_with_llm("x", "k", WritingContext::Default, short_client, typed.callback());
  ASSERT_TRUE(r.ok()) << r.error();
  // The timeout is handled like a cut: the text so far is kept, one warning is logged, and there
  // is no retry.
  EXPECT_EQ(r->text, "First");
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"First"}));
  EXPECT_EQ(logs.messages("zemti_lib::cleanup::llm").size(), 1u);
  EXPECT_EQ(mock.requests(), 1);
}

TEST_F(Polish, CleanTextTypesTheStreamThenASpace) {
  mock.script_.chunks = {event("\"Hello"), event(" there."), event("\""), "data: [DONE]\n\n"};
  auto state = make_cleanup_state();
  CleanupOptions o;
  o.fix_punctuation = true;
  o.llm_polish = true;
  // Punctuation runs first, so the request carries "Hello there." and not the raw text.
  auto r = clean_text("hello there", o, *state, std::string("key"), client, typed.callback());
  EXPECT_TRUE(r.llm_polished);
  EXPECT_EQ(r.text, "Hello there. ");
  // The streamed pieces are typed with their quotes, then the space, while r.text has the quotes
  // stripped.
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"\"Hello", " there.", "\"", " "}));
  EXPECT_NE(mock.body().find("<dictation>Hello there.</dictation>"), std::string::npos);
}

TEST_F(Polish, CleanTextFallsBackToTheLocalText) {
  struct Case {
    int status;
    std::vector<std::string> chunks;
    bool polished;
    std::vector<std::string> typed;
  };
  const Case cases[] = {
      {429, {"slow down"}, false, {"Local text.", " "}},
      // A blank answer is typed as it streams, then the local text whole.
      {200, {event("   "), "data: [DONE]\n\n"}, true, {"   ", "Local text.", " "}},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    typed.pieces.clear();
    mock.script_.status = c.status;
    mock.script_.chunks = c.chunks;
    CleanupOptions o;
    o.fix_punctuation = true;
    o.llm_polish = true;
    auto r = clean_text("local text", o, *make_cleanup_state(), std::string("key"), client, typed.callback());
    EXPECT_EQ(r.llm_polished, c.polished);
    EXPECT_EQ(r.text, "Local text. ");
    EXPECT_EQ(typed.pieces, c.typed);
    EXPECT_EQ(logs.contains(log::Level::Warn,
                            "LLM polish failed, keeping local cleanup: Groq returned 429 Too Many Requests: slow down"),
              !c.polished);
  }
}

TEST_F(Polish, QuoteOnlyAnswerLeavesEmptyText) {
  mock.script_.chunks = {event("\"\""), "data: [DONE]\n\n"};
  CleanupOptions o;
  o.llm_polish = true;
  // Only punctuation is off here, so the answer's two quotes strip to an empty text and no space
  // follows.
  auto r = clean_text("text", o, *make_cleanup_state(), std::string("key"), client, typed.callback());
  EXPECT_TRUE(r.llm_polished);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"\"\""}));
}

TEST_F(Polish, LongErrorBodiesAreShownCutAndEndlessLinesAreDropped) {
  mock.script_.status = 500;
  mock.script_.chunks = {std::string(256 * 1024, 'e')};
  auto r = run();
  ASSERT_FALSE(r.ok());
  // The body is cut to kErrorBodyLimit bytes and a three-byte ellipsis is added.
  EXPECT_EQ(r.error(), "Groq returned 500 Internal Server Error: " + std::string(kErrorBodyLimit, 'e') + "\xE2\x80\xA6");

  // One line longer than the limit is dropped with a warning; the stream goes on.
  testing::LogCapture logs;
  // Back to the defaults: status 200, neither cut nor stalled.
  mock.script_ = {};
  // The overlong line is split over three chunks, so the limit has to hold across chunk
  // boundaries.
  mock.script_.chunks = {"data: ", std::string(kSseLineLimit + 10, 'x'), "\n\n", event("after"), "data: [DONE]\n\n"};
  typed.pieces.clear();
  auto s = run();
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(s->text, "after");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Error parsing SSE stream: a line longer than 1 MiB"));
}

TEST(StripQuotes, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"Hello\"", "Hello"}, {"'\"x\"'", "x"}, {"it's \"ok\" here", "it's \"ok\" here"},
      {"\"\"''", ""},        {"", ""},          {"\"a", "a"},
  };
  // Runs of quote characters of either kind are stripped from both ends, even when unbalanced.
  // Quotes inside the text stay.
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_quotes(in), out) << in;
}

}  // namespace
}  // namespace zemti
