#include "cleanup/regex.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zemti::regex {
namespace {

std::string replace(std::string_view pattern, std::string_view subject, std::string_view with,
                    bool caseless = false) {
  auto re = Regex::compile(pattern, caseless);
  EXPECT_TRUE(re.ok()) << pattern;
  return re->replace_all_literal(subject, with);
}

TEST(Regex, WordBoundaryCountsMarksAsWordCharacters) {
  // «é» written as e + U+0301: the mark belongs to the word, so «cafe» inside
  // «café» is not a whole word.
  EXPECT_EQ(replace(R"(\bcafe\b)", "cafe\xCC\x81 cafe", "X"), "cafe\xCC\x81 X");
  // Words in other scripts.
  EXPECT_EQ(replace(R"(\bмир\b)", "мир миром", "X"), "X миром");
  EXPECT_EQ(replace(R"(\bi\b)", "i_i i", "I"), "i_i I");
  // A `\b` inside a character class keeps PCRE2's meaning (backspace).
  EXPECT_EQ(replace(R"([\b]x)", "\bx", "Y"), "Y");
}

TEST(Regex, CaseFoldingAndWhiteSpaceAreUnicode) {
  EXPECT_EQ(replace("(?i)straße", "STRAẞE", "x"), "x");
  EXPECT_EQ(replace("ΣΟΦΙΑ", "σοφια", "x", true), "x");
  // NEL, no-break space and ideographic space are White_Space.
  EXPECT_EQ(replace(R"(\s+)", "a\xC2\x85" "b\xC2\xA0" "c\xE3\x80\x80" "d", "_"), "a_b_c_d");
}

TEST(Regex, EscapedUserTextMatchesLiterally) {
  for (std::string_view text : {"e.g.", "a+b*(c)", "$1 [x] {2} ^|?", "back\\slash \\b", "#-~&/"}) {
    auto re = Regex::compile(escape(text));
    ASSERT_TRUE(re.ok()) << text;
    std::string subject = "<" + std::string(text) + ">";
    EXPECT_EQ(re->replace_all_literal(subject, "X"), "<X>") << text;
  }
}

TEST(Regex, ReplacementForms) {
  auto re = Regex::compile(R"((\w)(\d))");
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re->replace_all_literal("a1 b2", "$1"), "$1 $1");
  EXPECT_EQ(re->replace_all_expand("a1 b2", "$2$1$$"), "1a$ 2b$");
  // Non-overlapping, left to right, resuming after each match.
  auto aa = Regex::compile("aa");
  std::size_t n = 0;
  EXPECT_EQ(aa->replace_all_literal("aaaaa", "b", &n), "bba");
  EXPECT_EQ(n, 2u);
  // Empty matches step over one whole character.
  auto empty = Regex::compile("x*");
  EXPECT_EQ(empty->replace_all_literal("aé", "-"), "-a-é-");
}

TEST(Regex, MatcherErrorKeepsTheText) {
  // Exponential backtracking runs into the match limit.
  auto re = Regex::compile("(a|aa)+$");
  ASSERT_TRUE(re.ok());
  std::string subject(60, 'a');
  subject += 'c';
  bool failed = false;
  EXPECT_EQ(re->replace_all_literal(subject, "x", nullptr, &failed), subject);
  EXPECT_TRUE(failed);
}

TEST(Regex, OverLongPatternFailsToCompile) {
  EXPECT_FALSE(Regex::compile(std::string(kMaxPatternBytes + 1, 'a')).ok());
  auto bad = Regex::compile("(unclosed");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("missing closing parenthesis"), std::string::npos) << bad.error();
}

TEST(Regex, InvalidUtf8IsRepairedBeforeMatching) {
  std::string repaired = ensure_utf8("a\xFF" "b");
  EXPECT_EQ(repaired, "a\xEF\xBF\xBD" "b");
  auto re = Regex::compile(R"(\bb\b)");
  EXPECT_EQ(re->replace_all_literal(repaired, "c"), "a\xEF\xBF\xBD" "c");
}

}  // namespace
}  // namespace zemti::regex
