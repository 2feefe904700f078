#include "app/startup.hpp"

#include <gtest/gtest.h>

#include "app/core.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(Startup, LogsReadsTheDataFolderEnvAndRegistersTheState) {
  testing::TempDir dir;
  testing::write_text_file(dir / "data" / ".env", "ZT_STARTUP_KEY=from-data\n");
  testing::ScopedEnv key("ZT_STARTUP_KEY", std::nullopt);
  testing::ScopedEnv data("ZEMTI_DATA_DIR", (dir / "data").string());
  testing::LogCapture logs;
  auto core = start_core({});
  EXPECT_EQ(logs.messages("zemti_lib").front(), "Zemti starting up…");
  EXPECT_STREQ(getenv("ZT_STARTUP_KEY"), "from-data");
  EXPECT_EQ(core->app().data_dir(), std::optional(dir / "data"));
  EXPECT_EQ(core->state.status->read(), DictationStatus::Idle);
  EXPECT_EQ(core->state.http_client->config().user_agent, std::optional<std::string>("zemti-app"));
}

}  // namespace
}  // namespace zemti
