/*
 * Tests clean_text, which trims the input and runs the local steps switched on in CleanupOptions
 * on a state from make_cleanup_state. It reports the original text and the number of fillers
 * removed. It then hands the final text to the typing callback, followed by a single space unless
 * the text already ends in white space. Rules are compiled into the state before clean_text is
 * called, and Typed records what reaches the callback.
 */
#include "cleanup/cleanup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace zemti {
namespace {

// Keeps every piece passed to the callback, in call order, so a test can check both the text and
// how many calls were made.
struct Typed {
  std::vector<std::string> pieces;
  TypingCallback callback() {
    // The lambda captures this, so the Typed object must outlive every call made through the
    // callback.
    return [this](std::string_view s) { pieces.emplace_back(s); };
  }
};

// Switches on the four local steps and leaves llm_polish at its default, so no test using this
// helper polishes.
CleanupOptions all_local() {
  CleanupOptions o;
  o.remove_fillers = o.apply_dictionary = o.expand_snippets = o.fix_punctuation = true;
  return o;
}

TEST(CleanText, StepsRunInOrderAndTheTextIsTypedOnce) {
  auto state = make_cleanup_state();
  // The dictionary runs before the snippets (its output is expanded), and the
  // punctuation runs last, on the expanded text.
  compile_dictionary(*state->dictionary_rules, {{"sig nature", "sig", false}});
  compile_snippets(*state->snippet_rules, {{"sig", "best  regards.\nbob"}});
  HttpClient client;
  Typed typed;
  // Trace: the text is trimmed to "um my sig nature", loses "um", and the dictionary turns it into
  // "my sig". The snippet makes "my best  regards.\nbob", and punctuation then collapses the white
  // space and capitalises each sentence. The result is typed in one piece, then the space.
  auto r = clean_text("  um my sig nature  ", all_local(), *state, std::nullopt, client, typed.callback());
  EXPECT_EQ(r.text, "My best regards. Bob. ");
  EXPECT_EQ(r.original, "  um my sig nature  ");
  EXPECT_EQ(r.fillers_removed, 1u);
  EXPECT_FALSE(r.llm_polished);
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"My best regards. Bob.", " "}));
}

TEST(CleanText, SwitchesOffKeepTheTrimmedText) {
  auto state = make_cleanup_state();
  HttpClient client;
  Typed typed;
  // With every switch off only the trimming applies, so "um" survives, and the space is still
  // typed as a second piece.
  auto r = clean_text(" um hello ", CleanupOptions{}, *state, std::nullopt, client, typed.callback());
  EXPECT_EQ(r.text, "um hello ");
  EXPECT_EQ(r.fillers_removed, 0u);
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"um hello", " "}));
}

TEST(CleanText, EmptyTextTypesNothing) {
  auto state = make_cleanup_state();
  HttpClient client;
  // "um." is removed whole by the filler step, so all three inputs end empty and the callback is
  // never called.
  for (const char* in : {"", "   ", "um."}) {
    Typed typed;
    auto r = clean_text(in, all_local(), *state, std::nullopt, client, typed.callback());
    EXPECT_EQ(r.text, "") << in;
    EXPECT_TRUE(typed.pieces.empty()) << in;
  }
}

TEST(CleanText, NoSecondSpaceAfterTrailingWhiteSpace) {
  auto state = make_cleanup_state();
  compile_snippets(*state->snippet_rules, {{"sig", "Bob\n"}});
  CleanupOptions o;
  o.expand_snippets = true;
  HttpClient client;
  Typed typed;
  // The expansion ends in a newline, so no space is added, and the result is not trimmed after
  // expansion.
  auto r = clean_text("sig", o, *state, std::nullopt, client, typed.callback());
  EXPECT_EQ(r.text, "Bob\n");
  EXPECT_EQ(typed.pieces, (std::vector<std::string>{"Bob\n"}));
}

TEST(CleanText, PolishWithoutKeyIsSkipped) {
  auto state = make_cleanup_state();
  CleanupOptions o;
  o.llm_polish = true;
  // The mock URL points at a port that refuses connections. With the key passed as nullopt, the
  // result is unpolished and only the plain text and space come back.
  testing::ScopedEnv url("ZEMTI_MOCK_GROQ_URL", "http://127.0.0.1:1/never");
  HttpClient client;
  Typed typed;
  auto r = clean_text("hi", o, *state, std::nullopt, client, typed.callback());
  EXPECT_FALSE(r.llm_polished);
  EXPECT_EQ(r.text, "hi ");
}

TEST(CleanText, InvalidUtf8IsRepairedOnce) {
  auto state = make_cleanup_state();
  HttpClient client;
  Typed typed;
  // The lone lead byte becomes one U+FFFD. Punctuation then capitalises the text and adds the
  // final period.
  auto r = clean_text("caf\xC3 ok", all_local(), *state, std::nullopt, client, typed.callback());
  EXPECT_EQ(r.text, "Caf\xEF\xBF\xBD ok. ");
}

}  // namespace
}  // namespace zemti
