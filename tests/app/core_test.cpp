#include "app/core.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(SharedState, FreshContainerHoldsNothing) {
  testing::TestApp t;
  const auto& s = t.state();
  EXPECT_EQ(s.status->read(), DictationStatus::Idle);
  EXPECT_FALSE(s.mode->read().has_value());
  EXPECT_EQ(s.recorder->read(), nullptr);
  EXPECT_EQ(s.loaded_model->read(), nullptr);
  EXPECT_FALSE(s.focus->read().has_value());
  ASSERT_NE(s.http_client, nullptr);
  EXPECT_EQ(s.http_client->config().user_agent, std::optional<std::string>("zemti-app"));
  EXPECT_EQ(s.http_client->config().timeout, std::chrono::seconds(30));
  // The record reaches the subsystems' own cells.
  EXPECT_EQ(s.status, t.core->controller.status());
  EXPECT_EQ(s.loaded_model, t.core->local_engine.slot());
  EXPECT_EQ(s.focus, t.core->injection.focus());
  EXPECT_EQ(s.http_client, t.core->http_client);
}

}  // namespace
}  // namespace zemti
