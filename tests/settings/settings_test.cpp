/*
 * Tests the conversion between Settings and JSON: settings_from_json reading objects and
 * positional arrays, the messages it fails with, and settings_to_json and settings_to_value
 * writing. Each reader test goes through read_ok, and expected records for sparse input start from
 * absent_record, because missing keys do not read as plain defaults.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

namespace zemti {
namespace {

// Parses the text and reads it as a record; on an error the test is marked failed with the text
// and message, and an empty Settings is returned so the caller's checks still run.
Settings read_ok(const std::string& text) {
  auto r = settings_from_json(json::parse(text));
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error());
  return r.ok() ? r.value() : Settings{};
}

// When the key is missing the reader switches cleanup_llm_polish on, while default_settings has it
// off, so this is what any input lacking that key reads as.
Settings absent_record() {
  Settings s = default_settings();
  s.cleanup_llm_polish = true;
  return s;
}

// An empty array, like an empty object, reads as the absent-key record; naming only
// cleanup_llm_polish as false gives exactly the defaults.
TEST(SettingsReader, EmptyObjectAndArrayTakeTheAbsentKeyColumn) {
  EXPECT_EQ(read_ok("{}"), absent_record());
  EXPECT_EQ(read_ok("[]"), absent_record());
  EXPECT_EQ(read_ok(R"({"cleanup_llm_polish":false})"), default_settings());
}

TEST(SettingsReader, AcceptedValues) {
  struct Case {
    const char* json;
    std::function<bool(const Settings&)> check;
  };
  // Variant tags are lowercase and may also be a single-key map with null; a repeated key takes
  // its last value; keys differing only in case are unknown and skipped with their nested values;
  // an array fills fields in record order; an empty microphone stays distinct from none.
  const Case cases[] = {
      {R"({"mode":"cloud"})", [](const Settings& s) { return s.mode == TranscriptionMode::Cloud; }},
      {R"({"mode":"local"})", [](const Settings& s) { return s.mode == TranscriptionMode::Local; }},
      {R"({"writing_context":{"email":null}})",
       [](const Settings& s) { return s.writing_context == WritingContext::Email; }},
      {R"({"hotkey":"F1","hotkey":"F2"})", [](const Settings& s) { return s.hotkey == "F2"; }},
      {R"({"Hotkey":"F9","nested":{"a":[1,{}]},"MODE":5})",
       [](const Settings& s) { return s.hotkey == "Backquote" && s.mode == TranscriptionMode::Cloud; }},
      {R"(["F5","hold"])",
       [](const Settings& s) {
         Settings want = absent_record();
         want.hotkey = "F5";
         want.hotkey_mode = HotkeyMode::Hold;
         return s == want;
       }},
      {R"({"microphone":""})", [](const Settings& s) { return s.microphone == std::optional<std::string>(""); }},
      {R"({"microphone":null})", [](const Settings& s) { return !s.microphone; }},
      {R"({"auto_fallback":true})", [](const Settings& s) { return s.auto_fallback == std::optional<bool>(true); }},
      {R"({"local_model":"ggml-base.en.bin"})", [](const Settings& s) { return s.local_model == "ggml-base.en.bin"; }},
      {R"({"hotkey":""})", [](const Settings& s) { return s.hotkey.empty(); }},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.check(read_ok(c.json))) << c.json;
}

TEST(SettingsReader, Failures) {
  struct Case {
    const char* json;
    const char* message_part;
  };
  // Only a fragment of each message is checked; an array longer than the record fails with its
  // length.
  const Case cases[] = {
      {R"({"mode":"Cloud"})", "unknown variant `Cloud`, expected either `local` or `cloud`"},
      {R"({"writing_context":"memo"})", "`default`, `email`, `chat`, `code` or `notes`"},
      {R"({"writing_context":{"email":1}})", "expected unit variant"},
      {R"({"writing_context":{}})", "map with a single key"},
      {R"({"writing_context":{"email":null,"chat":null}})", "map with a single key"},
      {R"({"hotkey_mode":3})", "expected string or map"},
      {R"({"first_run":1})", "expected a boolean"},
      {R"({"first_run":"true"})", "expected a boolean"},
      {R"({"hotkey":null})", "expected a string"},
      {R"({"microphone":5})", "expected a string"},
      {R"({"auto_fallback":"yes"})", "expected a boolean"},
      {"null", "expected struct Settings"},
      {"5", "expected struct Settings"},
      {"\"x\"", "expected struct Settings"},
      {"true", "expected struct Settings"},
      {R"(["a","toggle","cloud",null,"auto",true,"dark",false,true,null,true,true,true,true,false,"default","m","x"])",
       "invalid length 18"},
  };
  for (const auto& c : cases) {
    auto r = settings_from_json(json::parse(c.json));
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_NE(r.error().find(c.message_part), std::string::npos) << c.json << " -> " << r.error();
  }
}

// Fields come out compact in record order, quotes escaped, and auto_fallback is left out even when
// set.
TEST(SettingsWriter, CompactTextInRecordOrderWithoutLegacyField) {
  Settings s = default_settings();
  s.auto_fallback = true;
  s.microphone = "USB \"Mic\"";
  EXPECT_EQ(settings_to_json(s),
            R"({"hotkey":"Backquote","hotkey_mode":"toggle","mode":"cloud","microphone":"USB \"Mic\"",)"
            R"("language":"auto","first_run":true,"theme":"dark","local_to_cloud_fallback":false,)"
            R"("cloud_to_local_fallback":true,"cleanup_remove_fillers":true,"cleanup_apply_dictionary":true,)"
            R"("cleanup_expand_snippets":true,"cleanup_fix_punctuation":true,"cleanup_llm_polish":false,)"
            R"("writing_context":"default","local_model":"ggml-small.en.bin"})");
  // What is written reads back as the same record (less the legacy field).
  s.auto_fallback.reset();
  // Non-default variants check that Notes and Hold survive the round trip.
  s.writing_context = WritingContext::Notes;
  s.hotkey_mode = HotkeyMode::Hold;
  EXPECT_EQ(read_ok(settings_to_json(s)), s);
  // One key for each written field.
  EXPECT_EQ(settings_to_value(s).size(), 16u);
}

}  // namespace
}  // namespace zemti
