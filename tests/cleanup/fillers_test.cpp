#include "cleanup/fillers.hpp"

#include <gtest/gtest.h>

namespace zemti {
namespace {

struct FillerCase {
  const char* in;
  const char* out;
  std::size_t removed;
};

TEST(RemoveFillers, Table) {
  const FillerCase cases[] = {
      {"um so I was, like, thinking", "so I was, thinking", 2},
      {"So, um, yes", "So yes", 1},
      // The first match takes the space after «um»; «uh» has no separator left.
      {"um uh okay", "uh okay", 1},
      {"uh huh that's right", "huh that's right", 1},
      {"mm hmm", "mm", 1},
      {"I mean it works", "it works", 1},
      {"yes, I mean it", "yes, I mean it", 0},
      // After an end mark the mark and one space stay: the sentences stay apart.
      {"fine. I mean it works", "fine. it works", 1},
      {"Really? I mean, sure", "Really? sure", 1},
      {"It works. Basically we are done", "It works, we are done", 1},
      {"basically it works", "it works", 1},
      {"I like it", "I like it", 0},
      {"the umbrella is here", "the umbrella is here", 0},
      {"Er, yes", "yes", 1},
      {"hmm.", "", 1},
      {"yes,, no", "yes, no", 0},
      // The comma before a filler goes with it, as in «So, um, yes».
      {"well, you know, it is, sort of, fine", "well it is, fine", 2},
      {"UMM I think", "I think", 1},
      {"a  \t b ,c", "a b,c", 0},
      {", starts with a comma", "starts with a comma", 0},
      {"", "", 0},
  };
  for (const auto& c : cases) {
    auto r = remove_fillers(c.in);
    EXPECT_EQ(r.text, c.out) << "input: " << c.in;
    EXPECT_EQ(r.removed, c.removed) << "input: " << c.in;
  }
}

TEST(RemoveFillers, LongRunsStayCorrect) {
  // Long runs of white space and commas are handled in one piece.
  std::string spaces(40000, ' ');
  EXPECT_EQ(remove_fillers("a" + spaces + "um b").text, "a b");
  std::string commas;
  for (int i = 0; i < 20000; ++i) commas += ", ";
  EXPECT_EQ(remove_fillers("x" + commas + "y").text, "x, y");
}

}  // namespace
}  // namespace zemti
