/*
 * Checks text and file helpers: trim strips Unicode White_Space from both ends while keeping other
 * characters and invalid bytes, repair_utf8 turns invalid sequences into U+FFFD, the JSON dumps
 * keep key order and short float spellings, and write_file_atomic replaces a file whole and leaves
 * no temporary files beside it.
 */
#include <gtest/gtest.h>

#include "common/file_io.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(UnicodeText, TrimRemovesWhiteSpaceOfEveryScriptOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"  hello \t\n", "hello"},
      {"\u00a0\u2003hi\u3000\u2029", "hi"},
      {"\u200bzero width stays\u200b", "\u200bzero width stays\u200b"},  // not White_Space
      {"\u0085x\u202f", "x"},
      {" \x80 ", "\x80"},  // invalid bytes are kept, not eaten
      {"", ""},
      {" \u00a0 ", ""},
      {"é", "é"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::trim(in), out) << in;
  EXPECT_TRUE(text::ends_with_white_space("text\u00a0"));
  EXPECT_FALSE(text::ends_with_white_space("text"));
}

TEST(UnicodeText, RepairReplacesInvalidSequences) {
  EXPECT_EQ(text::repair_utf8("ok \xc3\xa9"), "ok \xc3\xa9");
  // The literal is split because a hex escape takes every hex digit after it, and "\xffb" would be
  // read as one escape.
  EXPECT_EQ(text::repair_utf8("a\xff" "b"), "a\uFFFD" "b");
  EXPECT_EQ(text::repair_utf8("\xe4\xbd"), "\uFFFD\uFFFD");      // truncated
  EXPECT_EQ(text::repair_utf8("\xc0\xaf"), "\uFFFD\uFFFD");      // overlong
  // Each of the three bytes of an encoded surrogate becomes its own U+FFFD, just as the two
  // truncated bytes and the two overlong bytes above do.
  EXPECT_EQ(text::repair_utf8("\xed\xa0\x80"), "\uFFFD\uFFFD\uFFFD");  // surrogate
}

TEST(JsonHelpers, ShortestFloatsAndDumps) {
  ordered_json j;
  j["b"] = shortest_f32(0.1f);
  j["a"] = shortest_f32(1.5f);
  j["c"] = static_cast<double>(0.1f);
  // ordered_json keeps insertion order, so "b" comes before "a"; shortest_f32 prints 0.1, while
  // the float widened to double prints all of its digits.
  EXPECT_EQ(dump_compact(j), R"({"b":0.1,"a":1.5,"c":0.10000000149011612})");
  EXPECT_EQ(dump_pretty(json::object()), "{}");
  EXPECT_EQ(dump_pretty(json::array()), "[]");
  // The invalid byte is dumped as EF BF BD, the UTF-8 encoding of U+FFFD, and not as an escape.
  EXPECT_EQ(dump_compact(json("bad \xff")), "\"bad \xEF\xBF\xBD\"");
}

TEST(AtomicFile, ReplacesWholeAndLeavesNoTemporaryFiles) {
  testing::TempDir dir;
  auto path = dir.path() / "sub" / "f.json";
  ASSERT_TRUE(write_file_atomic(path, "first").ok());
  ASSERT_TRUE(write_file_atomic(path, "second").ok());
  EXPECT_EQ(testing::read_text_file(path), "second");
  // A count of one entry in "sub" means the second write left no temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path() / "sub"), {}), 1);
  auto read = read_file(dir.path() / "nope");
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.error().find("nope"), std::string::npos);
}

}  // namespace
}  // namespace zemti
