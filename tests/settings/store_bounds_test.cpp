#include <gtest/gtest.h>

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
    EXPECT_EQ(load_settings(*t.app), default_settings());
    EXPECT_EQ(logs.count(c.line), 1u) << c.content.substr(0, 60);
    ASSERT_TRUE(save_settings(*t.app, default_settings()).ok());
    auto written = read_text_file(path);
    EXPECT_LT(written.size(), 20000u) << "nothing deep is printed back";
    auto parsed = parse_json_bounded(written);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->contains("other"), c.other_survives);
  }
}

}  // namespace
}  // namespace zemti
