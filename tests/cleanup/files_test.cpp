/*
 * Tests how dictionary and snippet lists are saved to and read from JSON files. It checks the
 * exact bytes written and the lenient parsing through cleanup_files::parse_list_text followed by
 * dictionary_from_json or snippets_from_json. Loading falls back to an empty list, and a failed
 * save still leaves the new rules in force. Concurrent saves must leave the rules and the file
 * agreeing.
 */
#include <gtest/gtest.h>

#include <thread>

#include "cleanup/cleanup.hpp"
#include "cleanup/list_file.hpp"
#include "app/core.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using testing::read_text_file;
using testing::TempDir;
using testing::write_text_file;

// The data folder does not exist yet, so set_dictionary must create it before writing
// dictionary.json.
TEST(DictionaryFile, WrittenBytes) {
  TempDir dir;
  DictionaryRules rules;
  ASSERT_TRUE(set_dictionary(rules, dir.path() / "data", {{"api", "API", false}}).ok());
  EXPECT_EQ(read_text_file(dir.path() / "data" / "dictionary.json"),
            "[\n  {\n    \"from\": \"api\",\n    \"to\": \"API\",\n    \"case_sensitive\": false\n  }\n]");
  ASSERT_TRUE(set_dictionary(rules, dir.path() / "data", {{"caf\xC3\xA9", "a\"b\\", true}}).ok());
  EXPECT_EQ(read_text_file(dir.path() / "data" / "dictionary.json"),
            "[\n  {\n    \"from\": \"caf\xC3\xA9\",\n    \"to\": \"a\\\"b\\\\\",\n    \"case_sensitive\": true\n  }\n]");
  ASSERT_TRUE(set_dictionary(rules, dir.path() / "data", {}).ok());
  EXPECT_EQ(read_text_file(dir.path() / "data" / "dictionary.json"), "[]");
  // After saving an empty list the compiled rules are empty too, so the earlier entry no longer
  // applies.
  EXPECT_EQ(apply_dictionary("caf\xC3\xA9", rules), "caf\xC3\xA9");
}

TEST(SnippetsFile, WrittenBytesKeepSkippedSnippets) {
  TempDir dir;
  SnippetRules rules;
  ASSERT_TRUE(set_snippets(rules, dir.path(), {{"sig", "Best,\nMe"}, {"  ", "blank"}}).ok());
  EXPECT_EQ(read_text_file(dir.path() / "snippets.json"),
            "[\n  {\n    \"trigger\": \"sig\",\n    \"expansion\": \"Best,\\nMe\"\n  },\n"
            "  {\n    \"trigger\": \"  \",\n    \"expansion\": \"blank\"\n  }\n]");
  EXPECT_EQ(load_snippets(dir.path()), (std::vector<Snippet>{{"sig", "Best,\nMe"}, {"  ", "blank"}}));
  // The blank trigger is kept in the file and loaded back, but compiling skips it, so only one
  // rule is in force.
  rules.read([](const auto& list) { EXPECT_EQ(list.size(), 1u); });
}

TEST(DictionaryFile, LenientReading) {
  // Accepted forms: white space around the array, keys in any order, and unknown keys ignored even
  // when they hold duplicate keys. Arrays of two or three items are also accepted. When
  // case_sensitive is left out it is false.
  const std::pair<const char*, std::vector<DictionaryEntry>> accepted[] = {
      {" \n[ {\"from\":\"a\",\"to\":\"b\"} ]\n ", {{"a", "b", false}}},
      {R"([{"case_sensitive":true,"extra":[1,{"x":1,"x":2}],"to":"b","from":"a"}])", {{"a", "b", true}}},
      {R"([["a","b"],["c","d",true]])", {{"a", "b", false}, {"c", "d", true}}},
      {"[]", {}},
  };
  for (const auto& [text, want] : accepted) {
    auto v = cleanup_files::parse_list_text(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.error();
    auto entries = dictionary_from_json(*v);
    ASSERT_TRUE(entries.ok()) << text << ": " << entries.error();
    EXPECT_EQ(*entries, want) << text;
  }
  // Rejected: a top-level object, trailing text, a repeated known key, a missing "to", null or
  // wrong value types, and arrays of the wrong length. A non-entry item, invalid UTF-8 and empty
  // text are rejected too.
  const char* rejected[] = {
      R"({"from":"a","to":"b"})",
      R"([{"from":"a","to":"b"}] x)",
      R"([{"from":"a","from":"c","to":"b"}])",
      R"([{"from":"a"}])",
      R"([{"from":"a","to":"b","case_sensitive":null}])",
      R"([{"from":"a","to":1}])",
      R"([["a"]])",
      R"([["a","b",true,1]])",
      R"([{"from":"a","to":"b"},"oops"])",
      "[{\"from\":\"\xFF\",\"to\":\"b\"}]",
      "",
  };
  for (const char* text : rejected) {
    auto v = cleanup_files::parse_list_text(text);
    // A failure at either stage counts as rejection.
    bool ok = v.ok() && dictionary_from_json(*v).ok();
    EXPECT_FALSE(ok) << text;
  }
}

TEST(SnippetsFile, LenientReading) {
  auto ok = [](const char* text) {
    auto v = cleanup_files::parse_list_text(text);
    return v.ok() && snippets_from_json(*v).ok();
  };
  EXPECT_TRUE(ok(R"([{"trigger":"a","expansion":"b","x":0},["c","d"]])"));
  EXPECT_FALSE(ok(R"({"trigger":"a","expansion":"b"})"));
  // Snippet arrays take exactly two items, so the third item a dictionary entry may carry is
  // refused here.
  EXPECT_FALSE(ok(R"([["a","b",true]])"));
  EXPECT_FALSE(ok(R"([{"trigger":"a"}])"));
  EXPECT_FALSE(ok(R"([{"trigger":"a","expansion":"b","trigger":"c"}])"));
}

TEST(DictionaryFile, LoadGivesEmptyListOnAnyTrouble) {
  TempDir dir;
  // Each case gives an empty list instead of an error: no folder, no file, or one bad entry.
  EXPECT_TRUE(load_dictionary(std::nullopt).empty());
  EXPECT_TRUE(load_dictionary(dir.path()).empty());  // no file
  write_text_file(dir / "dictionary.json", R"([{"from":"a","to":"b"},{"from":"c"}])");
  EXPECT_TRUE(load_dictionary(dir.path()).empty());  // one malformed entry rejects all
  write_text_file(dir / "dictionary.json", R"([{"from":"a","to":"b"}])");
  EXPECT_EQ(load_dictionary(dir.path()), (std::vector<DictionaryEntry>{{"a", "b", false}}));
}

TEST(DictionaryFile, SaveErrorsKeepTheNewRulesInForce) {
  TempDir dir;
  DictionaryRules rules;
  // Reads back which replacement the in-memory rules apply, after each failing save.
  auto in_force = [&] { return apply_dictionary("teh", rules); };

  // Without a data folder the save fails, yet the rules already compiled from the new list are in
  // force.
  auto s = set_dictionary(rules, std::nullopt, {{"teh", "the", false}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "no data dir");
  EXPECT_EQ(in_force(), "the");

  write_text_file(dir / "file", "x");  // the data folder's place is taken by a file
  // A regular file sits where a parent folder must be created, so directory creation fails and the
  // message starts with "create dir: ".
  s = set_dictionary(rules, dir.path() / "file" / "data", {{"teh", "THE", false}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().rfind("create dir: ", 0), 0u) << s.error();
  EXPECT_EQ(in_force(), "THE");

  std::filesystem::create_directories(dir / "d" / "dictionary.json");  // a folder in the file's place
  s = set_dictionary(rules, dir.path() / "d", {{"teh", "tHe", false}});
  ASSERT_FALSE(s.ok());
  // The text after "write: " is the operating system's message for writing to a folder.
  EXPECT_EQ(s.error(), "write: Is a directory");
  EXPECT_EQ(in_force(), "tHe");

  auto sn = set_snippets(*make_cleanup_state()->snippet_rules, std::nullopt, {});
  ASSERT_FALSE(sn.ok());
  EXPECT_EQ(sn.error(), "no data dir");
}

TEST(DictionaryFile, CommandsGoThroughTheCoresLists) {
  testing::TestApp t;
  auto& state = *t.core->cleanup;
  // The " " entry is kept in the stored list even though it can never match.
  ASSERT_TRUE(set_dictionary(*state.dictionary_rules, t.app->data_dir(), {{"teh", "the", false}, {" ", "x", false}}).ok());
  ASSERT_TRUE(set_snippets(*state.snippet_rules, t.app->data_dir(), {{"sig", "Bob"}}).ok());
  // get_dictionary and get_snippets return what was saved through the core's state, in saved order
  // and with the same key order as the file.
  EXPECT_EQ(dump_compact(get_dictionary(*t.app)),
            R"([{"from":"teh","to":"the","case_sensitive":false},{"from":" ","to":"x","case_sensitive":false}])");
  EXPECT_EQ(dump_compact(get_snippets(*t.app)), R"([{"trigger":"sig","expansion":"Bob"}])");
  EXPECT_EQ(apply_dictionary("teh", *state.dictionary_rules), "the");
  EXPECT_EQ(expand_snippets("sig", *state.snippet_rules), "Bob");
}

// Eight threads each save ten times under the same key with their own value. Whichever save
// finishes last, the file and the rules must hold the same value.
TEST(DictionaryFile, ConcurrentSavesLeaveRulesAndFileInAgreement) {
  TempDir dir;
  DictionaryRules rules;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 10; ++k) {
        // An ASSERT failing here only returns from this thread's lambda; the test still records
        // the failure.
        ASSERT_TRUE(set_dictionary(rules, dir.path(), {{"w", std::to_string(i), false}}).ok());
      }
    });
  }
  for (auto& t : threads) t.join();
  auto on_disk = load_dictionary(dir.path());
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(apply_dictionary("w", rules), on_disk[0].to);
  // Only dictionary.json may remain in the folder, so any temporary file used while saving must be
  // gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

}  // namespace
}  // namespace zemti
