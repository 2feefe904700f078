/*
 * Checks the dictation status events: the exact JSON each emit_* helper sends through a
 * StatusSink, how the helpers behave when the sink fails, how the controller resets to idle, and
 * the text forms of the status and mode enums. The recorded events and the window-update counter
 * come from the TestApp's fakes, so each test reads back what the code under test sent.
 */
#include "dictation/status.hpp"

#include <gtest/gtest.h>

#include "app/core.hpp"
#include "support/status_sink.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using Ev = RecordingEventSink::Event;

TEST(DictationEvents, PayloadsAreExact) {
  testing::TestApp t;
  testing::RecordingStatusSink sink(*t.events, *t.windows);
  emit_state_changed(sink, DictationStatus::Idle, std::nullopt);
  emit_state_changed(sink, DictationStatus::Processing, TranscriptionMode::Cloud);
  // The arguments are passed as from, to, reason, but the expected payload lists its keys as from,
  // reason, to, so the order of keys in the payload does not follow the order of the arguments.
  emit_auto_fallback(sink, "local", "cloud", "local_failed");
  ASSERT_TRUE(emit_recording_error(sink, "No input device available").ok());
  ASSERT_TRUE(emit_injection_error(sink, "say \"hi\"\n").ok());
  // 0.1f is a float, and written out as a double it becomes 0.10000000149011612, which the
  // expected payload spells out exactly.
  emit_recording_too_short(sink, 0.1f, false);
  // JSON has no infinity, so a non-finite duration is expected to be written as null.
  emit_recording_too_short(sink, std::numeric_limits<float>::infinity(), true);
  EXPECT_EQ(t.events->events(),
            (std::vector<Ev>{
                {"state-changed", R"({"state":"idle","mode":null})"},
                {"state-changed", R"({"state":"processing","mode":"cloud"})"},
                {"auto-fallback", R"({"from":"local","reason":"local_failed","to":"cloud"})"},
                {"recording-error", R"("No input device available")"},
                {"injection-error", R"("say \"hi\"\n")"},
                {"recording-too-short", R"({"duration_secs":0.10000000149011612,"is_all_silence":false})"},
                {"recording-too-short", R"({"duration_secs":null,"is_all_silence":true})"},
            }));
  // Of the seven emits, only the two state-changed ones are expected to update the indicator.
  EXPECT_EQ(t.windows->updates, 2);
}

// The sink fails every emit. A failed state change is logged rather than returned, and
// update_indicator still runs. A failing error emit hands the failure back to its caller as a
// Status.
TEST(DictationEvents, FailedStateChangeIsLoggedAndTheIndicatorStillPlaced) {
  struct FailingSink : StatusSink {
    Status emit(std::string_view, std::string) override { return err("window gone"); }
    void update_indicator() override { ++updates; }
    int updates = 0;
  } sink;
  testing::LogCapture logs;
  emit_state_changed(sink, DictationStatus::Recording, TranscriptionMode::Local);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to emit state-changed: window gone"));
  EXPECT_EQ(sink.updates, 1);
  EXPECT_FALSE(emit_recording_error(sink, "x").ok());
}

// reset_to_idle must clear both the mode cell and the captured-focus cell, set the status to Idle,
// and emit exactly one idle state-changed event with a null mode, which updates the indicator
// once.
TEST(DictationEvents, ResetClearsTheCellsThenEmitsIdle) {
  testing::TestApp t;
  auto& c = t.core->controller;
  c.set_status(DictationStatus::Processing);
  c.set_active_mode(TranscriptionMode::Local);
  t.state().focus->write(FocusSnapshot{7, std::nullopt});
  c.reset_to_idle();
  EXPECT_EQ(c.current_status(), DictationStatus::Idle);
  EXPECT_FALSE(t.state().mode->read());
  EXPECT_FALSE(t.state().focus->read());
  EXPECT_EQ(t.events->events(), (std::vector<Ev>{{"state-changed", R"({"state":"idle","mode":null})"}}));
  EXPECT_EQ(t.windows->updates, 1);
  c.clear_captured_focus();  // clearing nothing is fine
  EXPECT_FALSE(t.state().focus->read());
}

// Each status has two texts: a lowercase one for JSON payloads and a capitalised one for display.
TEST(DictationEvents, Texts) {
  const std::pair<DictationStatus, std::pair<const char*, const char*>> cases[] = {
      {DictationStatus::Idle, {"idle", "Idle"}},
      {DictationStatus::Recording, {"recording", "Recording"}},
      {DictationStatus::Processing, {"processing", "Processing"}},
      {DictationStatus::Done, {"done", "Done"}},
  };
  for (const auto& [status, texts] : cases) {
    EXPECT_EQ(to_json_text(status), texts.first);
    EXPECT_EQ(display(status), texts.second);
  }
  EXPECT_EQ(display(TranscriptionMode::Cloud), "Cloud");
  EXPECT_EQ(to_json_text(TranscriptionMode::Local), "local");
  // With no mode, serialize_mode_entry still writes the "mode" key, giving it a null value.
  ordered_json p = ordered_json::object();
  serialize_mode_entry(p, std::nullopt);
  EXPECT_EQ(p.dump(), R"({"mode":null})");
}

}  // namespace
}  // namespace zemti
