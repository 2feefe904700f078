/*
 * Table tests for fix_punctuation. It capitalises each sentence with full Unicode upper-casing and
 * restores listed contractions for whole words only. It reduces a run of end marks to one, drops
 * the space before marks, and squeezes white space. It adds a period unless the text already ends
 * in an end mark or a quote.
 */
#include "cleanup/punctuation.hpp"

#include <gtest/gtest.h>

namespace zemti {
namespace {

TEST(FixPunctuation, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"i dont know what im doing", "I don't know what im doing."},
      {"Dont worry", "Dont worry."},
      {"ill go", "Ill go."},
      {"Ill go", "I'll go."},
      {"its a test", "It's a test."},
      {"its\ta test", "It's a test."},
      {"wait... really?!", "Wait. Really!"},
      {"he said no!!!", "He said no!"},
      {"ok..", "Ok."},
      {"hello ?", "Hello?"},
      {"so , what", "So, what."},
      {"end.\n\nnext line", "End. Next line."},
      {"e.g. this", "E.g. This."},
      {"version 2", "Version 2."},
      {"Is it ready?", "Is it ready?"},
      {"she said \"hi\"", "She said \"hi\""},
      {"a  b\t\tc\nd", "A b c\nd."},
      {"i'm here and i'd go", "I'm here and I'd go."},
      {"  \n\t ", ""},
      {"", ""},
      // Full upper-case mapping of the first character; non-ASCII letters end
      // a sentence like ASCII ones.
      {"ßig", "SSig."},
      {"éte", "Éte."},
      {"число 7", "Число 7."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(fix_punctuation(in), out) << "input: " << in;
}

TEST(FixPunctuation, AllContractionsAndCapitalisedForms) {
  // The apostrophe forms of im, ive, ill and id are only applied when written with a capital I.
  EXPECT_EQ(fix_punctuation("dont doesnt didnt cant couldnt wouldnt shouldnt wont isnt arent wasnt werent hasnt "
                            "havent hadnt Im Ive Ill Id thats theres wheres hows whos lets"),
            "Don't doesn't didn't can't couldn't wouldn't shouldn't won't isn't aren't wasn't weren't hasn't "
            "haven't hadn't I'm I've I'll I'd that's there's where's how's who's let's.");
  // Whole words only.
  EXPECT_EQ(fix_punctuation("dontcha cantor"), "Dontcha cantor.");
}

TEST(FixPunctuation, LongRunsOfEndMarksAndSpaces) {
  // Runs of 20000 end marks and 40000 spaces must collapse to the same output as short runs.
  EXPECT_EQ(fix_punctuation("a" + std::string(20000, '.') + " b"), "A. B.");
  EXPECT_EQ(fix_punctuation("a" + std::string(40000, ' ') + "."), "A.");
}

}  // namespace
}  // namespace zemti
