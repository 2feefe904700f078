#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/cleanup.hpp"
#include "cleanup/output_limit.hpp"
#include "cleanup/sse.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

struct Collected {
  std::vector<std::string> events;
  std::vector<std::string> errors;
};

Collected read_sse(const std::vector<std::string>& chunks, std::size_t limit = kSseLineLimit) {
  Collected c;
  SseReader reader([&](std::string_view d) { return c.events.emplace_back(d), true; },
                   [&](std::string_view e) { c.errors.emplace_back(e); }, limit);
  for (const auto& chunk : chunks) reader.feed(chunk);
  return c;
}

TEST(SseBounds, LineEndsSurviveAnySplitAndOverlongLinesDropTheirEvent) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> events;
    std::size_t errors = 0;
    std::size_t limit = kSseLineLimit;
  };
  const Case cases[] = {
      // A CR LF split around an empty chunk is one line end.
      {{"data: a\r", "", "\ndata: b\r\n\r\n"}, {"a\nb"}},
      {{"data: a\r", "", "", "\n", "\r\n"}, {"a"}},
      {{"", "data: x\n\n"}, {"x"}},
      // A lone CR is a line end of its own.
      {{"data: a\r", "data: b\r\r"}, {"a\nb"}},
      // The byte-order mark may arrive a byte at a time, with empty chunks between.
      {{"\xEF", "", "\xBB", "\xBF", "data: m\n\n"}, {"m"}},
      // A line past the limit drops its event; the next one is read.
      {{"data: 0123456789abcdef\n\ndata: ok\n\n"}, {"ok"}, 1, 16},
      {{"data: 01234", "56789abc", "def\n", "data: more\n\n", "data: ok\n\n"}, {"ok"}, 1, 16},
      // Data lines that together pass the limit drop the event too.
      {{"data: 0123456\ndata: 0123456\ndata: 0123456\n\ndata: ok\n\n"}, {"ok"}, 1, 16},
      {{"data: 012345678\n\n"}, {"012345678"}, 0, 16},
  };
  for (const auto& c : cases) {
    auto got = read_sse(c.chunks, c.limit);
    EXPECT_EQ(got.events, c.events) << ::testing::PrintToString(c.chunks);
    EXPECT_EQ(got.errors.size(), c.errors) << ::testing::PrintToString(c.chunks);
  }
  auto endless = read_sse({"data: " + std::string(kSseLineLimit, 'x')});
  ASSERT_EQ(endless.errors.size(), 1u);
  EXPECT_EQ(endless.errors[0], "a line longer than 1 MiB");
}

// "w0" -> 100 x "w1 ", "w1" -> 100 x "w2 ", ...: chained rules that would grow
// one word into hundreds of megabytes.
std::string times(std::string_view word, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) (s += word) += ' ';
  return s;
}

TEST(CleanupBound, ChainedRulesStopAtTheBoundAndTheTextBeforeThemGoesOn) {
  auto state = make_cleanup_state();
  std::vector<Snippet> snippets;
  std::vector<DictionaryEntry> entries;
  for (int i = 0; i < 5; ++i) {
    std::string from = "w" + std::to_string(i), to = times("w" + std::to_string(i + 1), 100);
    snippets.push_back({from, to});
    entries.push_back({from, to, false});
  }
  compile_snippets(*state->snippet_rules, snippets);
  compile_dictionary(*state->dictionary_rules, entries);
  HttpClient client;
  for (bool dictionary : {false, true}) {
    CleanupOptions o;
    o.expand_snippets = !dictionary;
    o.apply_dictionary = dictionary;
    testing::LogCapture logs;
    std::size_t typed = 0;
    auto r = clean_text("w0", o, *state, std::nullopt, client, [&](std::string_view s) { typed += s.size(); });
    // Two rules fit (300 B, then 30 kB); the third would make 3 MB.
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += times("w2", 100) + " ";
    EXPECT_EQ(r.text, expected) << dictionary;
    EXPECT_EQ(typed, r.text.size());
    const char* target = dictionary ? "zemti_lib::cleanup::dictionary" : "zemti_lib::cleanup::snippets";
    auto warns = logs.messages(target);
    ASSERT_EQ(warns.size(), 1u) << dictionary;
    EXPECT_NE(warns[0].find("3 of 5"), std::string::npos) << warns[0];
    EXPECT_NE(warns[0].find("would grow past 65536 bytes"), std::string::npos) << warns[0];
  }
  // The bound follows a long input.
  EXPECT_EQ(cleanup_output_limit(10), kCleanupOutputFloor);
  EXPECT_EQ(cleanup_output_limit(1 << 20), 4u << 20);
}

}  // namespace
}  // namespace zemti
