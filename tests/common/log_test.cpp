/*
 * Tests how the logger formats a record, how filter directives enable targets and levels, and
 * which level applies when ZEMTI_LOG is unset. set_filter changes process-wide state, so the
 * filter test ends by putting back info for the tests that follow.
 */
#include "common/log.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(Logger, RecordFormat) {
  // 2026-01-31T12:34:56Z
  const long long t = 1769862896;
  EXPECT_EQ(log::format_record("zemti_lib::settings", log::Level::Info, "Loaded settings", t),
            "[2026-01-31T12:34:56Z INFO  zemti_lib::settings] Loaded settings");
  // Level names are padded to five characters, and each further line of a message is indented by
  // four spaces.
  EXPECT_EQ(log::format_record("zemti_lib", log::Level::Warn, "a\nb", t),
            "[2026-01-31T12:34:56Z WARN  zemti_lib] a\n    b");
  EXPECT_EQ(log::format_record("x", log::Level::Error, "", t), "[2026-01-31T12:34:56Z ERROR x] ");
  EXPECT_EQ(log::format_record("x", log::Level::Debug, "d", t), "[2026-01-31T12:34:56Z DEBUG x] d");
}

TEST(Logger, FilterDirectives) {
  struct Case {
    const char* filter;
    const char* target;
    log::Level level;
    bool enabled;
  };
  // A target directive covers that target and its :: children, but not a longer name sharing the
  // prefix. A bare target name enables every level for it and nothing elsewhere. OFF matches
  // regardless of case. A directive with an unknown level still leaves errors of zemti_lib
  // enabled.
  const Case cases[] = {
      {"info", "zemti_lib", log::Level::Info, true},
      {"info", "zemti_lib", log::Level::Debug, false},
      {"warn", "zemti_lib::settings", log::Level::Info, false},
      {"info,zemti_lib::audio=debug", "zemti_lib::audio::recorder", log::Level::Debug, true},
      {"info,zemti_lib::audio=debug", "zemti_lib::audiox", log::Level::Debug, false},
      {"info,zemti_lib::audio=debug", "zemti_lib::hotkey", log::Level::Debug, false},
      {"debug,zemti_lib::cleanup=off", "zemti_lib::cleanup::llm", log::Level::Error, false},
      {"zemti_lib::hotkey", "zemti_lib::hotkey", log::Level::Trace, true},
      {"zemti_lib::hotkey", "zemti_lib", log::Level::Error, false},
      {"OFF", "zemti_lib", log::Level::Error, false},
      {"nonsense=loud", "zemti_lib", log::Level::Error, true},
  };
  for (const auto& c : cases) {
    log::set_filter(c.filter);
    EXPECT_EQ(log::enabled(c.target, c.level), c.enabled) << c.filter << " " << c.target;
  }
  log::set_filter("info");
}

TEST(Logger, DefaultFilterIsInfo) {
  testing::ScopedEnv filter("ZEMTI_LOG", std::nullopt);
  log::init_from_env();
  EXPECT_TRUE(log::enabled("zemti_lib", log::Level::Info));
  EXPECT_FALSE(log::enabled("zemti_lib", log::Level::Debug));
}

}  // namespace
}  // namespace zemti
