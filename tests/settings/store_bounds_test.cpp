#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "app/core.hpp"
#include "common/json_limits.hpp"
#include "settings/store.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using testing::read_text_file;
using testing::write_text_file;

std::string arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Deep nesting makes the whole file unreadable: defaults, and the next save
// writes the settings alone. Within the bound an unknown entry survives.
TEST(StoreBounds, NestingPastTheBoundIsAnUnreadableFile) {
  struct Case {
    std::string content;
    const char* line;
    bool other_survives;
  };
  const Case cases[] = {
      {R"({"settings":)" + arrays(10000) + "}", "No settings on disk, using defaults", false},
      {R"({"settings":{"mode":"local"},"other":)" + arrays(1000) + "}", "No settings on disk, using defaults", false},
      {R"({"settings":{"mode":"local"},"other":)" + arrays(100000) + "}", "No settings on disk, using defaults", false},
      {R"({"settings":5,"other":)" + arrays(kMaxJsonDepth - 1) + "}", "Settings file corrupt, using defaults", true},
  };
  for (const auto& c : cases) {
    testing::TestApp t;
    auto path = *t.app->data_dir() / "settings.json";
    write_text_file(path, c.content);
    testing::LogCapture logs;
    EXPECT_EQ(t.core->settings.current(), default_settings());
    EXPECT_EQ(logs.count(c.line), 1u) << c.content.substr(0, 60);
    ASSERT_TRUE(t.core->settings.save(default_settings()).ok());
    auto written = read_text_file(path);
    EXPECT_LT(written.size(), 20000u) << "nothing deep is printed back";
    auto parsed = parse_json_bounded(written);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->contains("other"), c.other_survives);
  }
}

// A text past its bound in the file is unreadable for its key alone: that key
// takes its default with one warning naming it, the other keys are read, and
// the next save writes the bounded record.
TEST(StoreBounds, OversizedTextsInTheFileTakeTheirDefaults) {
  struct Case {
    const char* key;
    std::size_t bound;
    json fallback;
  };
  const Case cases[] = {
      {"hotkey", 256, "Backquote"},
      {"language", 256, "auto"},
      {"theme", 256, "dark"},
      {"microphone", 256, nullptr},
      {"local_model", 200, "ggml-small.en.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    for (std::size_t size : {c.bound, c.bound + 1, KvStore::kMaxFileBytes - 1024}) {  // the last: a file near its bound
      testing::TestApp t;
      const auto path = *t.app->data_dir() / "settings.json";
      const std::string value(size, 'x');
      write_text_file(path, json{{"settings", {{"mode", "local"}, {c.key, value}}}}.dump());
      testing::LogCapture logs;
      const Settings loaded = t.core->settings.current();
      EXPECT_EQ(loaded.mode, TranscriptionMode::Local) << "the other keys are read";
      const json written = json::parse(settings_to_json(loaded));
      const std::string warning =
          std::string("The stored setting \"") + c.key + "\" is longer than its bound, using its default";
      if (size <= c.bound) {
        EXPECT_EQ(written[c.key], value);
        EXPECT_EQ(logs.count(warning), 0u);
        continue;
      }
      EXPECT_EQ(written[c.key], c.fallback);
      EXPECT_EQ(logs.count(warning), 1u);
      EXPECT_EQ(logs.records().size(), 2u) << "\"Loaded settings\" and the warning";
      ASSERT_TRUE(t.core->settings.save(loaded).ok());
      EXPECT_LT(read_text_file(path).size(), 1024u);
    }
  }
}

// A file whose copy cannot be made (here: the copy is larger than this process
// may write) is never replaced, whatever saves, until a copy succeeds.
TEST(StoreBounds, AnUnreadableFileThatCannotBeKeptIsNeverOverwritten) {
  namespace fs = std::filesystem;
  testing::TestApp t;
  const fs::path dir = *t.app->data_dir();
  const std::string unreadable = "{\"settings\": " + std::string(64 * 1024, 'x');
  write_text_file(dir / "settings.json", unreadable);
  auto kept_copies = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("settings.json.");
    return n;
  };
  {
    // Writes past 16 KiB fail (EFBIG) instead of ending the process.
    struct FileSizeLimit {
      rlimit old{};
      void (*old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
      FileSizeLimit() {
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit small = old;
        small.rlim_cur = 16 * 1024;
        setrlimit(RLIMIT_FSIZE, &small);
      }
      ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
      }
    } limit;
    testing::LogCapture logs;
    EXPECT_EQ(t.core->settings.current(), default_settings());
    bool warned = false;
    for (const auto& m : logs.messages()) warned |= m.starts_with("Could not keep a copy of the unreadable settings");
    EXPECT_TRUE(warned);
    Settings s = default_settings();
    s.theme = "light";
    auto saved = t.core->settings.save(s);
    ASSERT_FALSE(saved.ok());
    EXPECT_TRUE(saved.error().starts_with(
        "settings.json is left as it is: it could not be read, and no copy of it could be kept"))
        << saved.error();
    // Nor does the store's own automatic save write it.
    (*settings_store(*t.app))->set("settings", settings_to_value(s));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(read_text_file(dir / "settings.json"), unreadable);
    EXPECT_EQ(kept_copies(), 0) << "a copy cut short is removed";
  }
  // Once a copy can be made, the next save keeps it and writes.
  Settings s = default_settings();
  s.theme = "light";
  ASSERT_TRUE(t.core->settings.save(s).ok());
  EXPECT_EQ(kept_copies(), 1);
  EXPECT_EQ(t.core->settings.current().theme, "light");
}

}  // namespace
}  // namespace zemti
