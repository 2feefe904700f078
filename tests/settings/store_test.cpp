/*
 * Tests SettingsStore over "settings.json" in the app's data folder: defaults and their log line
 * on a missing or unusable file, migration on load that reaches the file on the next save, copies
 * kept of unreadable files, write failures, the record being read once and replaced whole, the
 * store's delayed automatic save after set, and whole files after a process is killed mid-save.
 * Each test builds its own TestApp, so its data folder starts empty.
 */
#include "settings/store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/core.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using testing::LogCapture;
using testing::read_text_file;
using testing::TestApp;
using testing::write_text_file;

// The exact bytes a save of the defaults writes to a fresh file: the record under "settings",
// two-space indent, keys in alphabetical order, microphone as null, no auto_fallback and no
// trailing newline.
constexpr const char* kDefaultsFile = R"({
  "settings": {
    "cleanup_apply_dictionary": true,
    "cleanup_expand_snippets": true,
    "cleanup_fix_punctuation": true,
    "cleanup_llm_polish": false,
    "cleanup_remove_fillers": true,
    "cloud_to_local_fallback": true,
    "first_run": true,
    "hotkey": "Backquote",
    "hotkey_mode": "toggle",
    "language": "auto",
    "local_model": "ggml-small.en.bin",
    "local_to_cloud_fallback": false,
    "microphone": null,
    "mode": "cloud",
    "theme": "dark",
    "writing_context": "default"
  }
})";

struct StoreTest : ::testing::Test {
  TestApp t;
  std::filesystem::path file() { return *t.app->data_dir() / "settings.json"; }
};

// With no file nothing is read, so "Loaded settings" must never be logged, while the first save
// writes kDefaultsFile exactly.
TEST_F(StoreTest, FreshStartLoadsDefaultsAndFirstSaveWritesExactBytes) {
  LogCapture logs;
  EXPECT_EQ(t.core->settings.current(), default_settings());
  EXPECT_TRUE(logs.contains(log::Level::Info, "No settings on disk, using defaults"));
  ASSERT_TRUE(t.core->settings.save(t.core->settings.current()).ok());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Settings saved"));
  EXPECT_EQ(read_text_file(file()), kDefaultsFile);
  for (const auto& m : logs.messages()) EXPECT_NE(m, "Loaded settings");
}

// The stored auto_fallback false wins over cloud_to_local_fallback true and then disappears; the
// legacy model name is replaced; the missing polish key turns polish on; and the unrelated "other"
// entry is written back unchanged.
TEST_F(StoreTest, MigrationOnLoadReachesTheFileOnSave) {
  write_text_file(file(), R"({"other":{"keep":[1,2]},"settings":{"auto_fallback":false,
    "cloud_to_local_fallback":true,"local_model":"ggml-large-v3-turbo.bin","mode":"local"}})");
  LogCapture logs;
  Settings s = t.core->settings.current();
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loaded settings"));
  EXPECT_FALSE(s.cloud_to_local_fallback);
  EXPECT_FALSE(s.auto_fallback.has_value());
  EXPECT_EQ(s.local_model, "ggml-small.en.bin");
  EXPECT_TRUE(s.cleanup_llm_polish);  // absent key switches the polish on
  ASSERT_TRUE(t.core->settings.save(s).ok());
  EXPECT_EQ(read_text_file(file()), R"({
  "other": {
    "keep": [
      1,
      2
    ]
  },
  "settings": {
    "cleanup_apply_dictionary": true,
    "cleanup_expand_snippets": true,
    "cleanup_fix_punctuation": true,
    "cleanup_llm_polish": true,
    "cleanup_remove_fillers": true,
    "cloud_to_local_fallback": false,
    "first_run": true,
    "hotkey": "Backquote",
    "hotkey_mode": "toggle",
    "language": "auto",
    "local_model": "ggml-small.en.bin",
    "local_to_cloud_fallback": false,
    "microphone": null,
    "mode": "local",
    "theme": "dark",
    "writing_context": "default"
  }
})");
}

// Only exact legacy names are replaced: a change of case or a trailing space keeps the stored
// name.
TEST_F(StoreTest, LegacyModelNamesAreReplacedOnlyOnExactMatch) {
  const std::pair<const char*, const char*> cases[] = {
      {"ggml-base.en.bin", "ggml-small.en.bin"}, {"ggml-large-v3-turbo.bin", "ggml-small.en.bin"},
      {"GGML-BASE.EN.BIN", "GGML-BASE.EN.BIN"},  {"ggml-base.en.bin ", "ggml-base.en.bin "},
      {"ggml-medium.bin", "ggml-medium.bin"},
  };
  for (const auto& [stored, loaded] : cases) {
    TestApp u;
    write_text_file(*u.app->data_dir() / "settings.json", json{{"settings", {{"local_model", stored}}}}.dump());
    EXPECT_EQ(u.core->settings.current().local_model, loaded) << stored;
  }
}

// A missing, unparsable or empty file, a non-object, or an object without "settings" each log "No
// settings" at Info; a "settings" that is not a readable record logs a Warn. Either way, exactly
// one line is logged and the plain defaults load, with polish off.
TEST(StoreBadInput, UnusableFilesGiveTheDefaultsAndTheirLogLine) {
  struct Case {
    const char* content;  // nullptr: no file
    log::Level level;
    const char* line;
  };
  const Case cases[] = {
      {nullptr, log::Level::Info, "No settings on disk, using defaults"},
      {"{not json", log::Level::Info, "No settings on disk, using defaults"},
      {"[1,2]", log::Level::Info, "No settings on disk, using defaults"},
      {"", log::Level::Info, "No settings on disk, using defaults"},
      {R"({"other":1})", log::Level::Info, "No settings on disk, using defaults"},
      {R"({"settings":5})", log::Level::Warn, "Settings file corrupt, using defaults"},
      {R"({"settings":null})", log::Level::Warn, "Settings file corrupt, using defaults"},
      {R"({"settings":{"mode":"Cloud"}})", log::Level::Warn, "Settings file corrupt, using defaults"},
  };
  for (const auto& c : cases) {
    TestApp t;
    auto path = *t.app->data_dir() / "settings.json";
    if (c.content) write_text_file(path, c.content);
    LogCapture logs;
    Settings s = t.core->settings.current();
    EXPECT_EQ(s, default_settings()) << (c.content ? c.content : "(no file)");
    EXPECT_FALSE(s.cleanup_llm_polish);
    EXPECT_EQ(logs.count(c.line), 1u) << (c.content ? c.content : "(no file)");
    if (c.content) {
      EXPECT_EQ(read_text_file(path), c.content) << "load never writes";
    }
  }
}

// A file the store cannot read, or whose record is unreadable, is copied
// aside once (named in a warning) before the defaults are saved over it; a
// file that holds nothing of the user's is not. At most three copies stay.
TEST(StoreBadInput, UnreadableFilesAreKeptBesideTheDefaults) {
  namespace fs = std::filesystem;
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  const std::string cases[] = {
      R"({"settings": {"hotkey": "Ctrl+Alt+K", "language": "de")",  // truncated
      R"({"settings":)" + deep,                                     // nested past the bound
      std::string("\x00\x01\xff\xfe binary \x89PNG\r\n", 18),
      R"({"settings":{"mode":"Cloud"}})",  // a record that does not read
  };
  // Loading twice, saving and loading again must still leave exactly one kept copy, with the
  // original bytes, and one warning naming it.
  for (const std::string& content : cases) {
    SCOPED_TRACE(content.substr(0, 40));
    TestApp t;
    const fs::path dir = *t.app->data_dir();
    write_text_file(dir / "settings.json", content);
    LogCapture logs;
    EXPECT_EQ(t.core->settings.current(), default_settings());
    (void)t.core->settings.current();  // a second load keeps no second copy
    ASSERT_TRUE(t.core->settings.save(default_settings()).ok());
    (void)t.core->settings.current();
    std::vector<fs::path> kept;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("settings.json.unreadable-")) kept.push_back(e.path());
    }
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_text_file(kept[0]), content);
    EXPECT_EQ(read_text_file(dir / "settings.json"), kDefaultsFile);
    EXPECT_EQ(logs.count("The unreadable settings file was kept as " + kept[0].string()), 1u);
  }
  // An empty file, whitespace alone, or an object without "settings" holds nothing to keep, so
  // saving the defaults over it makes no copy.
  for (const char* nothing : {"", " \n", R"({"other":1})"}) {
    TestApp t;
    write_text_file(*t.app->data_dir() / "settings.json", nothing);
    (void)t.core->settings.current();
    ASSERT_TRUE(t.core->settings.save(default_settings()).ok());
    for (const auto& e : fs::directory_iterator(*t.app->data_dir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("settings.json.unreadable-")) << e.path();
    }
  }
  // Older copies beyond the newest three are removed.
  TestApp t;
  const fs::path dir = *t.app->data_dir();
  // Three copies already exist; the load of "{oops" keeps a fourth, after which the first of the
  // three made here is gone and the other two stay.
  for (const char* old : {"20200101T000000Z", "20210101T000000Z", "20220101T000000Z"}) {
    write_text_file(dir / (std::string("settings.json.unreadable-") + old), old);
  }
  write_text_file(dir / "settings.json", "{oops");
  (void)t.core->settings.current();
  EXPECT_FALSE(fs::exists(dir / "settings.json.unreadable-20200101T000000Z"));
  EXPECT_TRUE(fs::exists(dir / "settings.json.unreadable-20210101T000000Z"));
  EXPECT_TRUE(fs::exists(dir / "settings.json.unreadable-20220101T000000Z"));
}

TEST(StoreBadInput, UnreadableDataFolderFailsSaveAndKeepsTheOldFile) {
  // The data folder path is taken by a plain file: the store cannot write.
  TestApp t;
  write_text_file(*t.app->data_dir(), "not a folder");
  auto saved = t.core->settings.save(default_settings());
  ASSERT_FALSE(saved.ok());
  EXPECT_FALSE(saved.error().empty());
  EXPECT_EQ(read_text_file(*t.app->data_dir()), "not a folder");

  // "settings.json" is a folder: the rename fails, the folder stays.
  TestApp u;
  std::filesystem::create_directories(*u.app->data_dir() / "settings.json" / "x");
  // The save fails, and the folder and its content stay.
  EXPECT_FALSE(u.core->settings.save(default_settings()).ok());
  EXPECT_TRUE(std::filesystem::is_directory(*u.app->data_dir() / "settings.json" / "x"));
  // Nothing but the folder itself is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*u.app->data_dir()), {}), 1);
}

// AppOptions without a data folder cannot open the store: current falls back to the defaults with
// a single Error record beginning with the prefix (rfind at position 0 is a prefix test), and save
// fails.
TEST(StoreOpen, NoDataFolderIsAnOpenError) {
  AppHandle app(AppOptions{});
  SettingsStore settings(app.stores());
  LogCapture logs;
  EXPECT_EQ(settings.current(), default_settings());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_EQ(logs.records()[0].level, log::Level::Error);
  EXPECT_EQ(logs.records()[0].message.rfind("Failed to open settings store: ", 0), 0u);
  EXPECT_FALSE(settings.save(default_settings()).ok());
}

// Saving b after a replaces the whole record rather than merging, so a's hotkey F1 goes back to
// the default.
TEST_F(StoreTest, LaterSavesReplaceTheWholeRecordAndTheStoreIsReadOnce) {
  Settings a = default_settings();
  a.hotkey = "F1";
  Settings b = default_settings();
  b.theme = "light";
  ASSERT_TRUE(t.core->settings.save(a).ok());
  ASSERT_TRUE(t.core->settings.save(b).ok());
  auto on_disk = json::parse(read_text_file(file()));
  EXPECT_EQ(on_disk["settings"]["hotkey"], "Backquote");
  EXPECT_EQ(on_disk["settings"]["theme"], "light");
  // An edit by another program is not seen while the store lives.
  write_text_file(file(), R"({"settings":{"theme":"other"}})");
  EXPECT_EQ(t.core->settings.current().theme, "light");
}

// set does not write at once; the loop polls up to 100 times at 20 ms, about two seconds, for the
// delayed save.
TEST_F(StoreTest, SetSchedulesAnAutomaticSave) {
  auto store = settings_store(*t.app);
  ASSERT_TRUE(store.ok());
  (*store)->set("settings", settings_to_value(default_settings()));
  EXPECT_FALSE(std::filesystem::exists(file()));
  for (int i = 0; i < 100 && !std::filesystem::exists(file()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_text_file(file()), kDefaultsFile);
}

// A process killed at any moment of repeated saves never leaves a truncated or
// mixed "settings.json" behind.
TEST(StoreCrash, KilledDuringSavesLeavesAWholeFile) {
  // Each round forks and runs the save-loop program on the same data folder, so later rounds start
  // from the file an earlier round left behind.
  testing::TempDir dir;
  auto data = dir.path() / "data";
  for (int round = 0; round < 40; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      execl(ZEMTI_SAVE_LOOP, ZEMTI_SAVE_LOOP, data.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The delay spreads the kills, for example round 3 waits 2000 + 2931 = 4931 µs; every delay
    // lies between 2 ms and just under 17 ms.
    std::this_thread::sleep_for(std::chrono::microseconds(2000 + (round * 977) % 15000));
    kill(child, SIGKILL);
    int st = 0;
    waitpid(child, &st, 0);
    // A child that exits on its own, through a failed exec (127) or a failed save (1), fails the
    // test here.
    ASSERT_TRUE(WIFSIGNALED(st)) << "the save loop ended by itself";
    auto path = data / "settings.json";
    if (!std::filesystem::exists(path)) continue;  // killed before the first save
    // Parsing without exceptions turns bad text into a non-object value, which the next check
    // rejects.
    auto parsed = json::parse(read_text_file(path), nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << "round " << round;
    auto s = settings_from_json(parsed["settings"]);
    ASSERT_TRUE(s.ok()) << "round " << round;
    // All 16 record keys and the full 4096-character filler must be present, because a torn write
    // that spans several blocks would lose one of them.
    EXPECT_EQ(parsed["settings"].size(), 16u);
    EXPECT_EQ(parsed["filler"].get<std::string>().size(), 4096u);
  }
}

}  // namespace
}  // namespace zemti
