/*
 * Checks the dictation event helpers against a recording event sink. It pins each helper's event
 * name and exact JSON payload, and how many times the indicator window is placed. It also covers
 * what happens when an emit fails, and that resetting to idle empties the status, mode and focus
 * cells before emitting a single idle state change.
 */
#include "hotkey/status.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zemti {
namespace {

using Ev = RecordingEventSink::Event;

// The float 0.1f is widened to double in the payload, so it reads 0.10000000149011612, and an
// infinite duration is written as null. The auto-fallback keys come out as from, reason, to rather
// than in argument order.
TEST(DictationEvents, PayloadsAreExact) {
  testing::TestApp t;
  emit_state_changed(*t.app, DictationStatus::Idle, std::nullopt);
  emit_state_changed(*t.app, DictationStatus::Processing, TranscriptionMode::Cloud);
  emit_auto_fallback(*t.app, "local", "cloud", "local_failed");
  ASSERT_TRUE(emit_recording_error(*t.app, "No input device available").ok());
  ASSERT_TRUE(emit_injection_error(*t.app, "say \"hi\"\n").ok());
  emit_recording_too_short(*t.app, 0.1f, false);
  emit_recording_too_short(*t.app, std::numeric_limits<float>::infinity(), true);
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
  // Only the two state-changed emits place the indicator window; the other five events leave the
  // window count alone.
  EXPECT_EQ(t.windows->updates, 2);
}

// Sink whose emit returns an error on every call, so every event fails to reach the frontend.
struct FailingSink : EventSink {
  Status emit(std::string_view, std::string) override { return err("window gone"); }
};

// A failed state change is swallowed: it is logged at Error level and the window update still
// happens.
TEST(DictationEvents, FailedStateChangeIsLoggedAndTheIndicatorStillPlaced) {
  auto windows = std::make_shared<testing::CountingWindowPort>();
  AppOptions o;
  o.events = std::make_shared<FailingSink>();
  o.windows = windows;
  AppHandle app(std::move(o));
  testing::LogCapture logs;
  emit_state_changed(app, DictationStatus::Recording, TranscriptionMode::Local);
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to emit state-changed: window gone"));
  EXPECT_EQ(windows->updates, 1);
  // Unlike a state change, emit_recording_error hands the sink's failure back to its caller.
  EXPECT_FALSE(emit_recording_error(app, "x").ok());
}

TEST(DictationEvents, ResetClearsTheCellsThenEmitsIdle) {
  testing::TestApp t;
  set_status(*t.app, DictationStatus::Processing);
  set_active_mode(*t.app, TranscriptionMode::Local);
  // The snapshot holds pid 7 and no bundle identifier, so there is a non-empty focus cell for
  // reset_to_idle to clear.
  t.state().focus->write(FocusSnapshot{7, std::nullopt});
  // Expected to clear status, mode and focus, then emit exactly one idle state-changed event with
  // a null mode.
  reset_to_idle(*t.app);
  EXPECT_EQ(current_status(*t.app), DictationStatus::Idle);
  EXPECT_FALSE(t.state().mode->read());
  EXPECT_FALSE(t.state().focus->read());
  EXPECT_EQ(t.events->events(), (std::vector<Ev>{{"state-changed", R"({"state":"idle","mode":null})"}}));
  clear_captured_focus(*t.app);  // clearing nothing is fine
  EXPECT_FALSE(t.state().focus->read());
}

}  // namespace
}  // namespace zemti
