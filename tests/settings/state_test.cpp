/*
 * Tests the shared application state: what a fresh TestApp's state container holds, Cell::take,
 * StateRegistry's rule that the first value managed for a type stays, and the text forms of
 * statuses and modes.
 */
#include "settings/state.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(SharedState, FreshContainerHoldsNothing) {
  testing::TestApp t;
  auto& s = t.state();
  EXPECT_EQ(s.status->read(), DictationStatus::Idle);
  EXPECT_FALSE(s.mode->read().has_value());
  EXPECT_EQ(s.recorder->read(), nullptr);
  EXPECT_EQ(s.loaded_model->read(), nullptr);
  EXPECT_FALSE(s.focus->read().has_value());
  ASSERT_NE(s.http_client, nullptr);
  EXPECT_EQ(s.http_client->config().user_agent, std::optional<std::string>("zemti-app"));
  EXPECT_EQ(s.http_client->config().timeout, std::chrono::seconds(30));
}

TEST(SharedState, CellTakeLeavesNoneAndRegistryKeepsTheFirstValue) {
  Cell<std::optional<FocusSnapshot>> focus;
  focus.write(FocusSnapshot{42, "org.example.Editor"});
  auto taken = focus.take();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->pid, 42);
  EXPECT_FALSE(focus.read().has_value());

  StateRegistry reg;
  auto first = std::make_shared<int>(1);
  EXPECT_TRUE(reg.manage(first));
  // A second manage of a type already held returns false and leaves the first value in place.
  EXPECT_FALSE(reg.manage(std::make_shared<int>(2)));
  EXPECT_EQ(reg.get<int>(), first);
  EXPECT_EQ(reg.try_get<double>(), nullptr);
}

TEST(SharedState, Texts) {
  const std::pair<DictationStatus, std::pair<const char*, const char*>> cases[] = {
      {DictationStatus::Idle, {"idle", "Idle"}},
      {DictationStatus::Recording, {"recording", "Recording"}},
      {DictationStatus::Processing, {"processing", "Processing"}},
      {DictationStatus::Done, {"done", "Done"}},
  };
  for (const auto& [status, texts] : cases) {
    EXPECT_EQ(serialize_dictation_status(status), texts.first);
    EXPECT_EQ(display(status), texts.second);
  }
  EXPECT_EQ(display(TranscriptionMode::Cloud), "Cloud");
  EXPECT_EQ(serialize_transcription_mode(TranscriptionMode::Local), "local");
  // With no mode the entry is still written, as "mode" set to null.
  ordered_json p = ordered_json::object();
  serialize_mode_entry(p, std::nullopt);
  EXPECT_EQ(p.dump(), R"({"mode":null})");
}

}  // namespace
}  // namespace zemti
