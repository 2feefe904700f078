// The dictation controller driven through fakes of the recorder, the
// transcriber, the cleanup, typing, focus and accessibility.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>
#include <mutex>

#include "dictation/pipeline.hpp"
#include "dictation/registration.hpp"
#include "dictation/controller.hpp"
#include "dictation/status.hpp"
#include "injection/inject.hpp"
#include "settings/store.hpp"
#include "common/text.hpp"
#include "app/core.hpp"
#include "support/status_sink.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using Ev = RecordingEventSink::Event;

// Every dictation that ends or fails ends with this event, and its mode is null because no mode is
// active any more.
const Ev kIdle{"state-changed", R"({"state":"idle","mode":null})"};
// Builds the payload by concatenation with no escaping, so it suits only plain words:
// state_ev("done", "local") gives {"state":"done","mode":"local"}.
Ev state_ev(const char* state, const char* mode) {
  return {"state-changed", std::string(R"({"state":")") + state + R"(","mode":")" + mode + "\"}"};
}

// The controller's ports, all in one: records what it is asked and answers
// what the test sets.
struct Fakes : Recorder, Transcriber, Cleaner, Typist {
  // Guards the fields that pipeline and pool threads write or read: starts, typed, attempts,
  // engine_settings, cleanups, lost, handles, outcomes and the hooks.
  std::mutex mu;
  bool trusted = true;
  std::optional<std::string> start_error;
  int starts = 0;
  // stop turns this into a duration at 16000 samples a second, so 16000 gives the 1.0 seconds in
  // the expected payload.
  std::size_t samples = 16000;  // one second
  bool all_silence = false;
  std::optional<std::string> key = "gsk-test";
  bool online_now = true;
  // transcribe takes these from the front, one per call; once the queue is empty every attempt
  // answers "Hello world." in 42 ms.
  std::deque<TranscriptionOutcome> outcomes;  // one per attempt
  std::vector<bool> attempts;                 // use_cloud of each attempt
  std::vector<EngineSettings> engine_settings;
  std::function<void()> during_transcribe;    // runs inside an attempt
  std::vector<CleanupOptions> cleanups;
  std::vector<std::string> typed;
  // Set by capture_focus and emptied by clear_focus, so an empty cell at the end shows that the
  // controller let go of the focus it took.
  FocusCell focus;

  bool accessibility_trusted() override { return trusted; }
  void capture_focus() override { focus.write(FocusSnapshot{4242, "receiver"}); }
  void clear_focus() override { focus.write(std::nullopt); }
  std::optional<std::string> typing_problem;  // what the typing's end reports
  int typings = 0;
  // Counts sessions so a test can show that one dictation uses one typing; each piece is appended
  // under mu because the session types from a pipeline thread.
  std::unique_ptr<TypingSession> begin_typing() override {
    struct Session final : TypingSession {
      Fakes& f;
      explicit Session(Fakes& f) : f(f) {}
      void type(std::string_view piece) override {
        std::lock_guard lock(f.mu);
        f.typed.emplace_back(piece);
      }
      // A set typing_problem is what the controller turns into the single "injection-error" event.
      std::optional<std::string> finish() override { return f.typing_problem; }
    };
    std::lock_guard lock(mu);
    ++typings;
    return std::make_unique<Session>(*this);
  }
  // Replaced at every start, so lose_stream reaches only the newest recording; a test that needs
  // an older one copies it first.
  StreamLost lost;                               // of the newest recording
  std::optional<std::string> lost_during_start;  // the stream fails before start returns
  bool recorded = false;                          // the recording holds samples when its stream fails
  // Runs inside start, with the microphone asked for, before it answers.
  std::function<void(const std::optional<std::string>&)> during_start;
  // Every recording started, by the microphone asked for.
  std::map<std::optional<std::string>, std::weak_ptr<RecorderHandle>> handles;
  // The hook is copied under mu and run without it, so a hook blocked on a latch does not hold mu
  // against the test thread or the pipeline.
  Result<std::shared_ptr<RecorderHandle>> start(const std::optional<std::string>& microphone,
                                                StreamLost on_lost) override {
    std::function<void(const std::optional<std::string>&)> hook;
    {
      std::lock_guard lock(mu);
      hook = during_start;
    }
    if (hook) hook(microphone);
    std::unique_lock lock(mu);
    ++starts;
    // A failed start returns before lost and handles are set, so it leaves no recording behind.
    if (start_error) return err(*start_error);
    lost = on_lost;
    std::shared_ptr<SamplesCell> held;
    // With recorded set, the handle carries samples that are already captured, which the
    // controller can still transcribe when the stream fails.
    if (recorded) {
      held = std::make_shared<SamplesCell>();
      held->append(std::vector<float>(samples, 0.25f));
    }
    auto handle = std::make_shared<RecorderHandle>(nullptr, held, nullptr, nullptr, 48000, 2, std::nullopt);
    // Kept as weak_ptr, so expired() tells whether the controller has dropped the recording opened
    // for that microphone.
    handles[microphone] = handle;
    // exchange empties lost_during_start, so only this one start reports a loss; mu is unlocked
    // first so on_lost runs without the fakes' lock held.
    if (auto early = std::exchange(lost_during_start, std::nullopt)) {
      lock.unlock();
      on_lost(*early);
    }
    return handle;
  }
  // Reports the newest recording's stream as failed, from another thread as
  // the audio service would.
  void lose_stream(const std::string& description) {
    // The handler is copied under mu and then called on a fresh thread that is joined at once, so
    // the test resumes only after the controller has handled the loss.
    StreamLost hook;
    {
      std::lock_guard lock(mu);
      hook = lost;
    }
    std::thread([hook, description] { hook(description); }).join();
  }
  // With all_silence the result has no samples at all; otherwise the duration is samples / 16000,
  // e.g. 4799 gives 0.2999375 as a float, which widens to 0.29993748664855957.
  RecordingResult stop(std::shared_ptr<RecorderHandle>) override {
    RecordingResult r;
    r.samples.assign(all_silence ? 0 : samples, 0.25f);
    r.duration_secs = static_cast<float>(r.samples.size()) / 16000.0f;
    r.is_all_silence = all_silence;
    return r;
  }
  std::optional<std::string> cloud_api_key() override { return key; }
  bool online() override { return online_now; }
  // The attempt and its settings are recorded before the hook runs, so an attempt blocked inside
  // the hook already counts.
  TranscriptionOutcome transcribe(std::vector<float>, const EngineSettings& settings, bool use_cloud) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu);
      attempts.push_back(use_cloud);
      engine_settings.push_back(settings);
      hook = during_transcribe;
    }
    if (hook) hook();
    std::lock_guard lock(mu);
    if (outcomes.empty()) return text_result("Hello world.");
    auto o = outcomes.front();
    outcomes.pop_front();
    return o;
  }
  // A cleanup that types what it was given (trimmed) and the trailing space.
  CleanupResult clean(const std::string& transcript, const CleanupOptions& options, const std::optional<std::string>&,
                      const TypingCallback& type) override {
    {
      std::lock_guard lock(mu);
      // Records the options of each cleanup so tests can check the polish and filler switches the
      // controller chose.
      cleanups.push_back(options);
    }
    CleanupResult r;
    r.original = transcript;
    // Trims the transcript and then types the text followed by a separate space, so "Hello world."
    // (12 chars) is reported as 13 chars and typed as two pieces.
    r.text = std::string(text::trim(transcript));
    if (!r.text.empty()) {
      type(r.text);
      r.text += " ";
      type(" ");
    }
    r.cleanup_ms = 3;
    return r;
  }

  // The detected language is always "en"; only the text and the time vary.
  static TranscriptionResult text_result(std::string text, std::uint64_t ms = 42) {
    return TranscriptionResult{std::move(text), "en", ms};
  }
};

// A free copy of the helper, so case tables outside Fakes can write text_result("Hi.").
TranscriptionResult text_result(std::string text, std::uint64_t ms = 42) { return Fakes::text_result(text, ms); }

// The real runtime, with the 300 ms of "done" cut short, and a wait for the
// tasks spawned so far.
struct ImmediateTimers : RuntimeScheduler {
  using RuntimeScheduler::RuntimeScheduler;
  // Runs timed steps at once, so "done" is followed by idle without the real delay.
  void run_after(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
  // pending rises before the task is handed on, so drain cannot see zero between the spawn and the
  // task's start.
  void spawn(std::function<void()> task) override {
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    RuntimeScheduler::spawn([this, task = std::move(task)] {
      // The count falls in a destructor, so it drops whenever the wrapped task leaves the wrapper,
      // and waiters are woken each time.
      struct Done {
        ImmediateTimers& s;
        ~Done() {
          std::lock_guard lock(s.mu);
          --s.pending;
          s.cv.notify_all();
        }
      } done{*this};
      task();
    });
  }
  // True once every task spawned so far has ended.
  bool drain(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, bound, [&] { return pending == 0; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int pending = 0;
};

// Members are built in declaration order: settings refers into t, the scheduler wraps t's runtime,
// and the controller comes last because it holds references to all of them.
class Controller : public ::testing::Test {
 protected:
  // The pipeline's tasks end before the controller and its fakes go.
  void TearDown() override { t.app->runtime().shutdown(); }

  // An ASSERT in this helper leaves only the helper, not the calling test, when the save fails.
  void set(std::function<void(Settings&)> change) {
    Settings s = settings.current();
    change(s);
    ASSERT_TRUE(settings.save(s).ok());
  }

  // Waits until the dictation is over: the last event is the idle state and
  // the pipeline's tasks have ended, so the test may change the fakes.
  std::vector<Ev> wait_idle(std::size_t at_least = 1) {
    // Polls for about 10 s; at_least keeps it waiting past an earlier idle, e.g. after a cancel
    // the idle is the third event of six, so wait_idle(6) waits for the final one.
    for (int i = 0; i < 1000; ++i) {
      auto ev = t.events->events();
      if (ev.size() >= at_least && ev.back() == kIdle && controller.current_status() == DictationStatus::Idle) {
        // The last event alone is not enough: pipeline tasks may still be running and touching the
        // fakes, so they are drained before the test goes on.
        EXPECT_TRUE(scheduler.drain(std::chrono::seconds(10))) << "a task of the dictation did not end";
        return ev;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the dictation did not come back to idle";
    return t.events->events();
  }

  // Gives the first "transcription-ready" payload, or an empty string when there is none, which
  // tests use as "not transcribed".
  std::string ready_payload(const std::vector<Ev>& evs) {
    for (const auto& e : evs) {
      if (e.name == "transcription-ready") return e.payload;
    }
    return "";
  }

  testing::TestApp t;
  Fakes fakes;
  SettingsStore& settings = t.core->settings;
  ImmediateTimers scheduler{t.app->runtime()};
  testing::RecordingStatusSink sink{*t.events, *t.windows};
  DictationController controller{settings, fakes, fakes, fakes, fakes, scheduler, sink};
};

TEST_F(Controller, ToggleDictationFromPressToTypedText) {
  set([](Settings& s) {
    s.language = "de";
    s.local_model = "ggml-tiny.bin";
  });
  testing::LogCapture logs("debug");
  // The first flag asks for the override, the second says the shortcut was registered for hold;
  // with neither, the default mode records in the cloud.
  controller.on_shortcut(false, false, ShortcutState::Pressed);
  EXPECT_EQ(controller.current_status(), DictationStatus::Recording);
  controller.on_shortcut(false, false, ShortcutState::Released);  // toggle: releases do nothing
  EXPECT_EQ(controller.current_status(), DictationStatus::Recording);
  controller.on_shortcut(false, false, ShortcutState::Pressed);
  // Five events are expected: recording, processing, the result, done and idle.
  auto evs = wait_idle(5);
  EXPECT_EQ(evs, (std::vector<Ev>{
                     state_ev("recording", "cloud"),
                     state_ev("processing", "cloud"),
                     {"transcription-ready",
                      R"({"mode":"cloud","duration_secs":1.0,"is_all_silence":false,"text":"Hello world. ",)"
                      R"("transcription_ms":42,"cleanup_ms":3,"fell_back":false,"llm_polished":false,)"
                      R"("original":"Hello world.","injected":true,"injection_method":"Typing"})"},
                     state_ev("done", "cloud"),
                     kIdle,
                 }));
  // The text and the trailing space arrive as two typed pieces, as the fake cleanup sends them.
  EXPECT_EQ(fakes.typed, (std::vector<std::string>{"Hello world.", " "}));
  // The engine is given the settings as they were when the recording stopped.
  ASSERT_EQ(fakes.engine_settings.size(), 1u);
  EXPECT_EQ(fakes.engine_settings[0].language, "de");
  EXPECT_EQ(fakes.engine_settings[0].local_model, "ggml-tiny.bin");
  // Both the focus and the active mode are emptied once the dictation is over.
  EXPECT_FALSE(fakes.focus.read());
  EXPECT_FALSE(controller.mode()->read());
  EXPECT_TRUE(logs.contains(log::Level::Info, "Recording started (mode: Cloud)"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Cleanup: 12 chars → 13 chars (0 fillers removed, llm=false)"));
  // The polish needs the switch, a key and a cloud request; the switch is off by default.
  ASSERT_EQ(fakes.cleanups.size(), 1u);
  EXPECT_FALSE(fakes.cleanups[0].llm_polish);
  EXPECT_TRUE(fakes.cleanups[0].remove_fillers);
}

// Text that could not be typed where it belonged: one "injection-error" with
// the typing's text, before the result.
TEST_F(Controller, TextHeldBackFromTypingIsOneInjectionError) {
  fakes.typing_problem = "The dictated text is on the clipboard because it could not be typed.";
  controller.on_shortcut(false, false, ShortcutState::Pressed);
  controller.on_shortcut(false, false, ShortcutState::Pressed);
  auto evs = wait_idle(5);
  ASSERT_EQ(evs.size(), 6u);
  // The typing problem is reported after recording and processing and before the result.
  EXPECT_EQ(evs[2], (Ev{"injection-error", dump_compact(json(*fakes.typing_problem))}));
  EXPECT_EQ(evs[3].name, "transcription-ready");
  EXPECT_EQ(fakes.typings, 1) << "one typing for the whole dictation";
  EXPECT_EQ(fakes.typed, (std::vector<std::string>{"Hello world.", " "}));
}

TEST_F(Controller, HoldModeIgnoresRepeatsAndStopsOnRelease) {
  set([](Settings& s) { s.hotkey_mode = HotkeyMode::Hold; });
  testing::LogCapture logs("debug");
  // Registered for hold, a press while recording is a repeat and is ignored; the two extra presses
  // and the handle_hotkey_press call give the three logged repeats.
  controller.on_shortcut(false, true, ShortcutState::Pressed);
  controller.on_shortcut(false, true, ShortcutState::Pressed);
  controller.on_shortcut(false, true, ShortcutState::Pressed);
  controller.handle_hotkey_press(false);  // toggle_dictation acts as a press: a repeat here
  EXPECT_EQ(controller.current_status(), DictationStatus::Recording);
  EXPECT_EQ(logs.count("Ignoring key repeat in hold mode"), 3u);
  // The microphone opens on the pool, so the starts are counted only once its task has ended.
  ASSERT_TRUE(scheduler.drain(std::chrono::seconds(10)));
  EXPECT_EQ(fakes.starts, 1);
  controller.on_shortcut(false, true, ShortcutState::Released);
  auto evs = wait_idle(5);
  EXPECT_EQ(evs[1], state_ev("processing", "cloud"));
  // Registered without the hold flag, releases do nothing.
  t.events->clear();
  controller.on_shortcut(false, false, ShortcutState::Pressed);
  controller.on_shortcut(false, false, ShortcutState::Released);
  EXPECT_EQ(controller.current_status(), DictationStatus::Recording);
}

TEST_F(Controller, OverrideRecordsInTheOtherModeUntilStopped) {
  // The override flips the default cloud mode to local for this recording, and the stop below,
  // made without the override, keeps it.
  controller.on_shortcut(true, false, ShortcutState::Pressed);
  EXPECT_EQ(t.events->events().at(0), state_ev("recording", "local"));
  controller.on_shortcut(false, false, ShortcutState::Pressed);
  auto evs = wait_idle(5);
  EXPECT_EQ(evs[1], state_ev("processing", "local"));
  // One attempt, made locally, shows the stop did not switch back to the cloud.
  EXPECT_EQ(fakes.attempts, std::vector<bool>{false});
  EXPECT_EQ(evs[3], state_ev("done", "local"));
}

TEST_F(Controller, TooShortBoundaryAndAllSilence) {
  struct Case {
    std::size_t samples;
    bool silence;
    const char* too_short;  // payload, or nullptr when transcribed
  };
  // 4800 samples is 300 ms at 16000 per second: one sample fewer is too short, while an all-silent
  // recording is reported with zero duration.
  const Case cases[] = {
      {4799, false, R"({"duration_secs":0.29993748664855957,"is_all_silence":false})"},
      {4800, false, nullptr},
      {0, true, R"({"duration_secs":0.0,"is_all_silence":true})"},
  };
  for (const auto& c : cases) {
    t.events->clear();
    fakes.samples = c.samples;
    fakes.all_silence = c.silence;
    // In toggle mode the first press starts the recording and the second stops it.
    controller.handle_hotkey_press(false);
    controller.handle_hotkey_press(false);
    auto evs = wait_idle(3);
    if (c.too_short) {
      EXPECT_EQ(evs, (std::vector<Ev>{state_ev("recording", "cloud"), state_ev("processing", "cloud"),
                                      {"recording-too-short", c.too_short}, kIdle}))
          << c.samples;
    } else {
      EXPECT_FALSE(ready_payload(evs).empty()) << c.samples;
    }
  }
}

// Engine choice, fallbacks and retries: the events between "processing" and the end.
TEST_F(Controller, EngineChoiceFallbacksAndRetries) {
  const auto local_missing = TranscriptionError::model_unavailable("ggml-small.en.bin not found");
  const auto cloud_down = TranscriptionError::cloud_api("Request failed: timeout");
  struct Case {
    const char* name;
    TranscriptionMode mode;
    std::optional<std::string> key;
    bool online;
    bool cloud_to_local;
    bool local_to_cloud;
    std::vector<TranscriptionOutcome> outcomes;
    std::vector<bool> attempts;
    std::vector<std::string> middle;  // event names after "processing" up to the end
    std::string error;                // "recording-error" payload, if any
    const char* produced;             // mode in "transcription-ready", if any
    bool fell_back;
  };
  // Each case gives the mode, key, network, the two fallback switches, the queued outcomes, the
  // expected use_cloud of each attempt, the events after processing, any error text, the mode
  // reported and the fell_back flag.
  const std::vector<Case> cases = {
      {"no key falls back", TranscriptionMode::Cloud, std::nullopt, true, true, false, {}, {false},
       {"auto-fallback", "transcription-ready", "state-changed", "state-changed"}, "", "local", true},
      {"offline without fallback", TranscriptionMode::Cloud, "k", false, false, false, {}, {},
       {"recording-error", "state-changed"}, "No transcription backend is currently available", nullptr, false},
      {"local fails, retried in the cloud", TranscriptionMode::Local, "k", true, true, true,
       {local_missing, text_result("Hi.")}, {false, true},
       {"auto-fallback", "transcription-ready", "state-changed", "state-changed"}, "", "cloud", true},
      {"local fails offline: no retry", TranscriptionMode::Local, "k", false, true, true, {local_missing}, {false},
       {"recording-error", "state-changed"}, local_missing.display(), nullptr, false},
      {"cloud and local both fail", TranscriptionMode::Cloud, "k", true, true, false, {cloud_down, local_missing},
       {true, false}, {"auto-fallback", "recording-error", "state-changed"}, local_missing.display(), nullptr, false},
      {"offline fallback, local fails: no cloud retry", TranscriptionMode::Cloud, "k", false, true, true,
       {local_missing}, {false}, {"auto-fallback", "recording-error", "state-changed"}, local_missing.display(),
       nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set([&](Settings& s) {
      s.mode = c.mode;
      s.cloud_to_local_fallback = c.cloud_to_local;
      s.local_to_cloud_fallback = c.local_to_cloud;
    });
    fakes.key = c.key;
    fakes.online_now = c.online;
    fakes.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
    fakes.attempts.clear();
    t.events->clear();
    controller.handle_hotkey_press(false);
    controller.handle_hotkey_press(false);
    auto evs = wait_idle(3);
    std::vector<std::string> middle;
    // The first two events are always recording and processing, so the comparison starts at the
    // third.
    for (std::size_t i = 2; i < evs.size(); ++i) middle.push_back(evs[i].name);
    EXPECT_EQ(middle, c.middle);
    EXPECT_EQ(fakes.attempts, c.attempts);
    for (const auto& e : evs) {
      if (e.name == "recording-error") {
        EXPECT_EQ(e.payload, dump_compact(json(c.error)));
      }
    }
    if (c.produced) {
      auto ready = json::parse(ready_payload(evs));
      EXPECT_EQ(ready["mode"], c.produced);
      EXPECT_EQ(ready["fell_back"], c.fell_back);
      // The event before the final idle is "done", tagged with the mode that actually produced the
      // text.
      EXPECT_EQ(evs[evs.size() - 2], state_ev("done", c.produced));
    }
  }
  // The reasons of the fallbacks.
  set([](Settings& s) { s.mode = TranscriptionMode::Cloud; s.cloud_to_local_fallback = true; });
  fakes.key = "k";
  fakes.online_now = false;
  t.events->clear();
  controller.handle_hotkey_press(false);
  controller.handle_hotkey_press(false);
  auto evs = wait_idle(3);
  // Offline with a key, the fallback gives "offline" as its reason.
  EXPECT_EQ(evs[2], (Ev{"auto-fallback", R"({"from":"cloud","reason":"offline","to":"local"})"}));
}

TEST_F(Controller, HallucinationsAreEmptiedButStillReported) {
  // Matching ignores surrounding spaces and letter case, as "  BYE.  " shows, but a longer
  // sentence that starts with a filtered phrase is kept.
  const std::pair<const char*, bool> cases[] = {
      {"Thank you.", true},
      {"  BYE.  ", true},
      {"Sorry, please provide the input text you want me to edit.", true},
      {"Thank you for listening.", false},
      {"\u212Aelvin", false},
  };
  for (const auto& [text, filtered] : cases) {
    EXPECT_EQ(is_hallucination(text), filtered) << text;
  }
  // A filtered transcript is still reported: the result is emitted with empty text and original,
  // and nothing is typed.
  fakes.outcomes = {text_result("Thank you.")};
  controller.handle_hotkey_press(false);
  controller.handle_hotkey_press(false);
  auto ready = json::parse(ready_payload(wait_idle(5)));
  EXPECT_EQ(ready["text"], "");
  EXPECT_EQ(ready["original"], "");
  EXPECT_TRUE(fakes.typed.empty());
}

TEST_F(Controller, StartProblemsLeaveTheControllerIdle) {
  // Without accessibility trust, the press emits only the injection error: no state change, no
  // microphone start and no focus taken.
  fakes.trusted = false;
  controller.handle_hotkey_press(false);
  EXPECT_EQ(t.events->events(), (std::vector<Ev>{{"injection-error", dump_compact(json(std::string(accessibility_missing_text())))}}));
  EXPECT_EQ(fakes.starts, 0);
  EXPECT_FALSE(fakes.focus.read());

  fakes.trusted = true;
  fakes.start_error = "No input device available";
  t.events->clear();
  testing::LogCapture logs;
  controller.handle_hotkey_press(false);
  // The start fails on the pool, so its error and the return to idle are seen only after the
  // drain.
  ASSERT_TRUE(scheduler.drain(std::chrono::seconds(10)));
  EXPECT_EQ(
      t.events->events(),
      (std::vector<Ev>{state_ev("recording", "cloud"), {"recording-error", R"("No input device available")"}, kIdle}));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to start recording: No input device available"));
  EXPECT_FALSE(fakes.focus.read());
  EXPECT_FALSE(controller.mode()->read());
  EXPECT_EQ(controller.current_status(), DictationStatus::Idle);

  // A release while recording without an active mode does nothing.
  t.events->clear();
  // Forces the Recording status with no mode set, so the release finds no active mode and emits
  // nothing.
  controller.set_status(DictationStatus::Recording);
  controller.on_shortcut(false, true, ShortcutState::Released);
  EXPECT_TRUE(t.events->events().empty());

  // A stop with no recorder in the cell goes back to idle.
  controller.stop_recording_and_process(TranscriptionMode::Cloud);
  EXPECT_EQ(t.events->events(), (std::vector<Ev>{kIdle}));
  EXPECT_TRUE(fakes.attempts.empty());
}

// Opening the microphone may wait for a sound server that hangs: the press
// shows the recording at once and opens it on the pool. What the user does
// meanwhile is settled when it opens, or fails to.
TEST_F(Controller, APressShowsTheRecordingAtOnceAndOpensTheMicrophoneOnThePool) {
  const std::string hung = "No input device available: the sound server did not answer within 3000 ms";
  enum class Meanwhile { Nothing, Fails, Stop, HoldRelease, Cancel, CancelThenFails, CancelAndPressAgain };
  const Ev recording = state_ev("recording", "cloud");
  const Ev failed{"recording-error", dump_compact(json(hung))};
  // Each case acts while the first microphone is still opening, then lets the opening finish and
  // checks how the controller settled it.
  for (Meanwhile m : {Meanwhile::Nothing, Meanwhile::Fails, Meanwhile::Stop, Meanwhile::HoldRelease, Meanwhile::Cancel,
                      Meanwhile::CancelThenFails, Meanwhile::CancelAndPressAgain}) {
    SCOPED_TRACE(static_cast<int>(m));
    const bool hold = m == Meanwhile::HoldRelease;
    set([&](Settings& s) { s.hotkey_mode = hold ? HotkeyMode::Hold : HotkeyMode::Toggle; });
    const bool fails = m == Meanwhile::Fails || m == Meanwhile::CancelThenFails;
    // In the failing cases start answers with the hung sound server's error once the latch is
    // released.
    fakes.start_error = fails ? std::optional(hung) : std::nullopt;
    fakes.handles.clear();
    set([](Settings& s) { s.microphone = "first"; });
    // Holds the start for the microphone "first" until count_down below, so the test can act while
    // the opening is in progress.
    std::latch opened(1);
    fakes.during_start = [&](const std::optional<std::string>& microphone) {
      if (microphone == "first") opened.wait();  // a second press's start does not wait
    };
    t.events->clear();
    testing::LogCapture logs;

    controller.on_shortcut(false, hold, ShortcutState::Pressed);
    EXPECT_EQ(controller.current_status(), DictationStatus::Recording);
    // The recording state is shown before the microphone has opened.
    EXPECT_EQ(t.events->events(), std::vector<Ev>{recording});
    switch (m) {
      case Meanwhile::Stop: controller.on_shortcut(false, hold, ShortcutState::Pressed); break;
      case Meanwhile::HoldRelease: controller.on_shortcut(false, hold, ShortcutState::Released); break;
      case Meanwhile::Cancel:
      case Meanwhile::CancelThenFails: controller.cancel(); break;
      case Meanwhile::CancelAndPressAgain:
        controller.cancel();
        set([](Settings& s) { s.microphone = "second"; });
        controller.on_shortcut(false, hold, ShortcutState::Pressed);
        break;
      default: break;
    }
    if (m == Meanwhile::Stop || m == Meanwhile::HoldRelease) {
      EXPECT_EQ(t.events->events(), std::vector<Ev>{recording}) << "the stop waits for the microphone";
    }
    opened.count_down();
    // After the drain every effect of the opening, and of what the test did meanwhile, is visible.
    ASSERT_TRUE(scheduler.drain(std::chrono::seconds(10)));
    const auto evs = t.events->events();

    std::vector<std::string> names;
    // State events are named by their payload, so the sequence shows the state changes as well as
    // the other events.
    for (const auto& e : evs) names.push_back(e.name == "state-changed" ? e.payload : e.name);
    switch (m) {
      case Meanwhile::Nothing:
        EXPECT_EQ(evs, std::vector<Ev>{recording});
        EXPECT_NE(controller.recorder()->read(), nullptr);
        EXPECT_TRUE(logs.contains(log::Level::Info, "Recording started (mode: Cloud)"));
        break;
      case Meanwhile::Fails:
        EXPECT_EQ(evs, (std::vector<Ev>{recording, failed, kIdle}));
        EXPECT_TRUE(logs.contains(log::Level::Error, "Failed to start recording: " + hung));
        EXPECT_FALSE(fakes.focus.read());
        EXPECT_FALSE(controller.mode()->read());
        break;
      case Meanwhile::Stop:
      case Meanwhile::HoldRelease:
        // A stop or hold release made during the opening is carried out once the microphone opens,
        // and the dictation runs to its end.
        EXPECT_EQ(names,
                  (std::vector<std::string>{recording.payload, state_ev("processing", "cloud").payload,
                                            "transcription-ready", state_ev("done", "cloud").payload, kIdle.payload}));
        break;
      case Meanwhile::Cancel:
      case Meanwhile::CancelThenFails:
        // A cancel during the opening leaves only idle, even when the opening then fails, and no
        // recording is kept.
        EXPECT_EQ(evs, (std::vector<Ev>{recording, kIdle})) << "nothing after the cancel";
        EXPECT_EQ(controller.recorder()->read(), nullptr);
        break;
      case Meanwhile::CancelAndPressAgain:
        // The cancel emits idle and the second press shows a new recording at once, while the
        // first opening finishes later.
        EXPECT_EQ(evs, (std::vector<Ev>{recording, kIdle, recording}));
        ASSERT_EQ(fakes.handles.size(), 2u);
        EXPECT_EQ(controller.recorder()->read(), fakes.handles["second"].lock()) << "the newer recording is kept";
        break;
    }
    if (m == Meanwhile::Cancel || m == Meanwhile::CancelAndPressAgain) {
      ASSERT_TRUE(fakes.handles.count("first"));
      EXPECT_TRUE(fakes.handles["first"].expired()) << "the cancelled recording's microphone is closed";
    }
    // Only the cases that leave a recording open end in Recording.
    EXPECT_EQ(controller.current_status(), m == Meanwhile::Nothing || m == Meanwhile::CancelAndPressAgain
                                               ? DictationStatus::Recording
                                               : DictationStatus::Idle);
    // Cancelling and clearing the hook returns the controller and the fakes to a clean state for
    // the next case.
    controller.cancel();
    fakes.during_start = nullptr;
  }
  set([](Settings& s) { s.microphone = std::nullopt; });
}

TEST_F(Controller, PolishOnlyForCloudRequestsWithAKey) {
  set([](Settings& s) { s.cleanup_llm_polish = true; });
  struct Case {
    TranscriptionMode mode;
    std::optional<std::string> key;
    bool polish;
  };
  // The polish is passed on only for a cloud request with a key, even with the switch on.
  for (const auto& c : {Case{TranscriptionMode::Cloud, "k", true}, Case{TranscriptionMode::Local, "k", false},
                        Case{TranscriptionMode::Cloud, std::nullopt, false}}) {
    set([&](Settings& s) { s.mode = c.mode; });
    fakes.key = c.key;
    fakes.cleanups.clear();
    t.events->clear();
    controller.handle_hotkey_press(false);
    controller.handle_hotkey_press(false);
    wait_idle(3);
    ASSERT_EQ(fakes.cleanups.size(), 1u);
    EXPECT_EQ(fakes.cleanups[0].llm_polish, c.polish);
  }
}

TEST_F(Controller, CancelDuringProcessingThenThePipelineStillFinishes) {
  // entered tells the test that transcription has begun; cancelled keeps it blocked until the
  // cancel has been made.
  std::latch entered(1), cancelled(1);
  fakes.during_transcribe = [&] {
    entered.count_down();
    cancelled.wait();
  };
  controller.handle_hotkey_press(false);
  controller.handle_hotkey_press(false);
  entered.wait();
  controller.cancel();
  cancelled.count_down();
  auto evs = wait_idle(6);
  std::vector<std::string> names;
  for (const auto& e : evs) names.push_back(e.name == "state-changed" ? e.payload : e.name);
  // The cancel emits idle at once, yet the running pipeline still reports its result, done and
  // idle again, so wait_idle(6) is needed to get past the first idle.
  EXPECT_EQ(names, (std::vector<std::string>{state_ev("recording", "cloud").payload,
                                             state_ev("processing", "cloud").payload, kIdle.payload,
                                             "transcription-ready", state_ev("done", "cloud").payload,
                                             kIdle.payload}));
}

TEST_F(Controller, ALatePipelineNeverResetsANewerRecording) {
  std::latch entered(1), new_recording(1);
  std::atomic<bool> first{true};
  fakes.during_transcribe = [&] {
    // Only the first attempt blocks; a later one would return at once.
    if (!first.exchange(false)) return;
    entered.count_down();
    new_recording.wait();
  };
  controller.handle_hotkey_press(false);
  controller.handle_hotkey_press(false);
  entered.wait();
  controller.cancel();
  set([](Settings& s) { s.mode = TranscriptionMode::Local; });
  // The new recording starts in local mode while the old pipeline is still blocked in transcribe.
  controller.handle_hotkey_press(false);  // a new recording while the old pipeline transcribes
  ASSERT_EQ(controller.current_status(), DictationStatus::Recording);
  new_recording.count_down();
  // The old pipeline reports its transcript but leaves the new recording alone.
  for (int i = 0; i < 500 && ready_payload(t.events->events()).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(ready_payload(t.events->events()).empty());
  // Waiting for the pool lets the old pipeline finish everything it would do before the new
  // recording's state is checked.
  t.app->runtime().async_pool().wait();
  // Status, mode, focus and recorder still belong to the new recording, and the last event is the
  // old result, with no done or idle after it.
  EXPECT_EQ(controller.current_status(), DictationStatus::Recording);
  EXPECT_EQ(controller.mode()->read(), std::optional(TranscriptionMode::Local));
  EXPECT_TRUE(fakes.focus.read().has_value());
  EXPECT_NE(controller.recorder()->read(), nullptr);
  EXPECT_EQ(t.events->events().back().name, "transcription-ready");
}

// A recording whose stream fails (the sound server went away) ends at once:
// one "recording-error" that says so, then idle; the next press records anew.
// A failure after the stop, or of an older recording, changes nothing.
TEST_F(Controller, AStreamLostDuringARecordingEndsIt) {
  const std::string gone = "the sound server went away (Connection terminated)";
  // A loss with nothing recorded is reported with this prefix and no transcription.
  const Ev error{"recording-error", dump_compact(json("The recording stopped: " + gone))};
  enum class When { Recording, Twice, DuringStart, AfterStop, OlderRecording };
  for (When when : {When::Recording, When::Twice, When::DuringStart, When::AfterStop, When::OlderRecording}) {
    SCOPED_TRACE(static_cast<int>(when));
    t.events->clear();
    // The loss is reported from inside start, before the microphone is open.
    if (when == When::DuringStart) fakes.lost_during_start = gone;
    controller.handle_hotkey_press(false);
    ASSERT_TRUE(scheduler.drain(std::chrono::seconds(10)));  // the microphone is open
    if (when == When::AfterStop || when == When::OlderRecording) {
      // Copied before the next press replaces fakes.lost, so it still reaches the first recording.
      StreamLost older = fakes.lost;
      controller.handle_hotkey_press(false);
      wait_idle(5);
      if (when == When::OlderRecording) {
        controller.handle_hotkey_press(false);  // a new recording
        // The older recording's loss arrives from another thread while a newer recording runs, and
        // must not end the newer one.
        std::thread([&] { older(gone); }).join();
      } else {
        fakes.lose_stream(gone);
      }
      ASSERT_TRUE(scheduler.drain(std::chrono::seconds(10)));
      if (when == When::OlderRecording) {
        EXPECT_EQ(controller.current_status(), DictationStatus::Recording);
        controller.cancel();
      }
      // A loss after the stop, or of an older recording, emits no error.
      for (const auto& e : t.events->events()) EXPECT_NE(e.name, "recording-error");
      continue;
    }
    if (when != When::DuringStart) fakes.lose_stream(gone);
    // A second loss of the same recording adds nothing: still three events.
    if (when == When::Twice) fakes.lose_stream(gone);
    EXPECT_EQ(wait_idle(3), (std::vector<Ev>{state_ev("recording", "cloud"), error, kIdle}));
    ASSERT_TRUE(scheduler.drain(std::chrono::seconds(10)));
    EXPECT_EQ(t.events->events().size(), 3u);
    EXPECT_EQ(controller.recorder()->read(), nullptr);
    EXPECT_FALSE(controller.mode()->read());
    EXPECT_FALSE(fakes.focus.read());
    // With nothing recorded, the loss transcribes nothing.
    EXPECT_TRUE(fakes.attempts.empty()) << "nothing is transcribed";
  }
  // And the next dictation runs as usual.
  t.events->clear();
  controller.handle_hotkey_press(false);
  controller.handle_hotkey_press(false);
  EXPECT_NE(ready_payload(wait_idle(5)), "");
}

// A stream that fails or stalls after something was recorded ends the
// recording as a stop does: first the notice that it stopped early and why,
// then the pipeline transcribes and types what was said; the next press
// records anew.
TEST_F(Controller, AStreamLostAfterSpeechKeepsWhatWasSaid) {
  // The handle now holds samples, so a loss ends the recording as a stop does.
  fakes.recorded = true;
  // Each reason is copied into why, so the message built from it stays valid.
  for (const std::string why : {"the sound server stopped answering", "the microphone stopped delivering audio"}) {
    SCOPED_TRACE(why);
    t.events->clear();
    fakes.typed.clear();
    controller.handle_hotkey_press(false);
    ASSERT_TRUE(scheduler.drain(std::chrono::seconds(10)));  // the microphone is open
    fakes.lose_stream(why);
    auto evs = wait_idle(5);
    ASSERT_GE(evs.size(), 4u);
    EXPECT_EQ(evs[0], state_ev("recording", "cloud"));
    // The early-stop notice comes before processing, and its text carries the reason of the loss.
    EXPECT_EQ(evs[1], (Ev{"recording-error", dump_compact(json("The recording stopped early: " + why))}));
    EXPECT_EQ(evs[2], state_ev("processing", "cloud"));
    EXPECT_NE(ready_payload(evs), "");
    EXPECT_EQ(fakes.typed, (std::vector<std::string>{"Hello world.", " "}));
    // The recorder cell is emptied, so the next press records anew.
    EXPECT_EQ(controller.recorder()->read(), nullptr);
  }
}

// Shortcut service fake: records registrations, can refuse some.
struct FakeShortcuts : ShortcutService {
  // Each entry is the modifiers as a number, a colon and the key; taken lists entries to refuse.
  std::vector<std::string> registered;
  std::set<std::string> taken;
  int unregisters = 0;
  Status unregister_all() override {
    ++unregisters;
    registered.clear();
    return {};
  }
  Result<Shortcut> parse(std::string_view text) override {
    // A key text containing "Bad" is refused before it is parsed, giving a parse error.
    if (text.find("Bad") != std::string_view::npos) return err("unknown key \"Bad\"");
    return parse_accelerator(text);
  }
  Status register_shortcut(const Shortcut& s, ShortcutHandler) override {
    // The override of Backquote is registered as "1:Backquote", so the Shift modifier prints as 1.
    std::string name = std::to_string(s.modifiers) + ":" + s.key;
    if (taken.count(name)) return err("taken");
    registered.push_back(name);
    return {};
  }
};

TEST(Hotkeys, DerivedOverrides) {
  // Shift is added unless present, then Alt; "option" counts as Alt, the Shift check ignores case,
  // and with Shift and Alt both present there is no override.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Backquote", "Shift+Backquote"},
      {"Shift+Escape", "Alt+Shift+Escape"},
      {"Alt+F5", "Shift+Alt+F5"},
      {"option+F5", "Shift+option+F5"},
      {"CommandOrControl+K", "Shift+CommandOrControl+K"},
      {"CommandOrControl+Alt+Shift+K", std::nullopt},
      {"SHIFT+A", "Alt+SHIFT+A"},
      {" Shift+A", "Shift+ Shift+A"},  // tokens are not trimmed
  };
  for (const auto& [primary, over] : cases) EXPECT_EQ(derive_override_hotkey(primary), over) << primary;
}

TEST(Hotkeys, RegistrationOutcomes) {
  testing::TestApp t;
  auto shortcuts = std::make_shared<FakeShortcuts>();
  auto reg = [&](const Settings& settings) { return register_hotkeys(*shortcuts, t.core->controller, settings); };
  testing::LogCapture logs;
  Settings s = default_settings();
  ASSERT_TRUE(reg(s).ok());
  EXPECT_EQ(shortcuts->registered, (std::vector<std::string>{"0:Backquote", "1:Backquote"}));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Registered hotkeys — primary: Backquote, override: Shift+Backquote"));
  // Registering again first unregisters all, so the count stays at two instead of growing.
  ASSERT_TRUE(reg(s).ok());
  EXPECT_EQ(shortcuts->registered.size(), 2u);

  s.hotkey = "CommandOrControl+Alt+Shift+K";
  ASSERT_TRUE(reg(s).ok());
  // A primary that leaves no override registers one shortcut only.
  EXPECT_EQ(shortcuts->registered.size(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Registered hotkey — primary: CommandOrControl+Alt+Shift+K"));

  s.hotkey = "";
  auto invalid = reg(s);
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error(), "Invalid hotkey '': empty accelerator");
  // Nothing remains registered, because the unregistering ran before the empty hotkey was refused.
  EXPECT_TRUE(shortcuts->registered.empty());

  s.hotkey = "F5";
  shortcuts->taken = {"0:F5"};
  // A primary refused stops registration; the error names the hotkey as given.
  EXPECT_EQ(reg(s).error(), "Failed to register hotkey 'F5': taken");
  shortcuts->taken = {"1:F5"};
  EXPECT_EQ(reg(s).error(), "Failed to register override hotkey 'Shift+F5': taken");
  // A refused override leaves the primary registered, and the error names the derived override.
  EXPECT_EQ(shortcuts->registered, std::vector<std::string>{"0:F5"});
}

}  // namespace
}  // namespace zemti
