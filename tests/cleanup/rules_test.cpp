/*
 * Tests compile_dictionary with apply_dictionary, and compile_snippets with expand_snippets, each
 * on a fresh rule set. Dictionary entries match whole words with Unicode case folding and replace
 * literally, in list order. Bad patterns are logged and skipped. Snippet triggers are tried
 * longest first by stored length, and blank triggers and entries are ignored.
 */
#include <gtest/gtest.h>

#include "cleanup/dictionary.hpp"
#include "cleanup/snippets.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

// Each call compiles into a new DictionaryRules, so no case sees another's entries.
std::string dict(std::vector<DictionaryEntry> entries, std::string_view text) {
  DictionaryRules rules;
  compile_dictionary(rules, std::move(entries));
  return apply_dictionary(text, rules);
}

TEST(Dictionary, Table) {
  struct Case {
    std::vector<DictionaryEntry> entries;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {{{"teh", "the", false}}, "Teh cat", "the cat"},
      {{{"Api", "API", true}}, "api Api", "api API"},
      {{{"cat", "dog", false}}, "category cat", "category dog"},
      {{{"e.g.", "for example", false}}, "e.g. this", "e.g. this"},
      {{{"e.g.", "for example", false}}, "e.g.x", "for examplex"},
      {{{"price", "$1 price", false}}, "the price", "the $1 price"},
      {{{" ok", "OK", false}}, "it is ok", "it isOK"},
      {{{"a b", "x", false}, {"x", "y", false}}, "a b", "y"},
      {{{"  ", "never", false}, {"", "never", false}}, "a  b", "a  b"},
      {{{"naïve", "naive", false}}, "NAÏVE naïveté", "naive naïveté"},
      {{}, "unchanged", "unchanged"},
  };
  for (const auto& c : cases) EXPECT_EQ(dict(c.entries, c.in), c.out) << "input: " << c.in;
}

TEST(Dictionary, BadEntryIsLoggedAndSkipped) {
  testing::LogCapture logs;
  std::string huge(100000, 'z');
  // The 100000-byte entry fails to compile; the next entry still applies.
  EXPECT_EQ(dict({{huge, "x", false}, {"b", "c", false}}, "a b"), "a c");
  auto msgs = logs.messages("zemti_lib::cleanup::dictionary");
  ASSERT_EQ(msgs.size(), 1u);
  // The entry is quoted cut to 256 bytes.
  EXPECT_EQ(msgs[0].rfind("Bad dictionary pattern '" + huge.substr(0, 256) + "\u2026': ", 0), 0u) << msgs[0];
}

TEST(Dictionary, EveryWordAHitStaysCorrect) {
  std::string text;
  // With 5000 hits in a row every replacement must land, and the spacing between words must stay
  // the same.
  for (int i = 0; i < 5000; ++i) text += "teh ";
  std::string want;
  for (int i = 0; i < 5000; ++i) want += "the ";
  EXPECT_EQ(dict({{"teh", "the", false}}, text), want);
}

std::string expand(std::vector<Snippet> snippets, std::string_view text) {
  SnippetRules rules;
  compile_snippets(rules, std::move(snippets));
  return expand_snippets(text, rules);
}

TEST(Snippets, Table) {
  struct Case {
    std::vector<Snippet> snippets;
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      // Longest trigger first, whatever the stored order.
      {{{"sig", "S"}, {"my sig", "MINE"}}, "send my sig", "send MINE"},
      {{{"sig", "S"}}, "SIG Sig signal", "S S signal"},
      // The stored (untrimmed) length sorts «  ab » (5 bytes) ahead of a 4-byte trigger.
      {{{"abcd", "ZZ"}, {"  ab ", "abcd"}}, "ab", "ZZ"},
      // Equal lengths keep their stored order.
      {{{"ab", "cd"}, {"cd", "ef"}}, "ab", "ef"},
      {{{"cd", "ef"}, {"ab", "cd"}}, "ab", "cd"},
      // An expansion can hold a trigger applied later; expansions are literal.
      {{{"addr", "home addr: x"}, {"x", "42 Road"}}, "my addr", "my home addr: 42 Road"},
      {{{"cost", "$1 each"}}, "cost", "$1 each"},
      {{{"   ", "never"}}, "a   b", "a   b"},
      {{{"sig", "Best,\nMe"}}, "bye sig", "bye Best,\nMe"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand(c.snippets, c.in), c.out) << "input: " << c.in;
}

TEST(Snippets, RuleKeepsStoredLengthAndSkipsBlankTriggers) {
  // trigger_len is the stored byte length, spaces included, which is what the ordering of snippets
  // uses.
  auto rule = compile_snippet({" sig ", "x"});
  ASSERT_TRUE(rule.has_value());
  EXPECT_EQ(rule->trigger_len, 5u);
  // A trigger of white space alone compiles to no rule at all.
  EXPECT_FALSE(compile_snippet({" \t", "x"}).has_value());
}

}  // namespace
}  // namespace zemti
