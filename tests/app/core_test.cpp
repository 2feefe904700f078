/*
 * Tests the application core assembled from fake adapters. A fresh test app starts with empty
 * shared cells, and the shared record points at the same cells the controller, local engine and
 * injection subsystems hold. A full dictation then runs through fakes: a registered hotkey press
 * starts recording, tone audio is fed in, a second press stops it, and the test checks the emitted
 * events, the typed text and that the focus was restored. Relaunch must release the hotkeys first,
 * then either start the new process or register the hotkeys again when the launch fails.
 */
#include "app/core.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <numbers>
#include <thread>

#include "audio/fake_audio.hpp"
#include "settings/store.hpp"
#include "support/test_support.hpp"
#include "transcription/fake_whisper.hpp"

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
  // The shared HTTP client is built with a fixed user agent and a 30 second timeout; these checks
  // pin those defaults.
  EXPECT_EQ(s.http_client->config().user_agent, std::optional<std::string>("zemti-app"));
  EXPECT_EQ(s.http_client->config().timeout, std::chrono::seconds(30));
  // The record reaches the subsystems' own cells.
  EXPECT_EQ(s.status, t.core->controller.status());
  EXPECT_EQ(s.loaded_model, t.core->local_engine.slot());
  EXPECT_EQ(s.focus, t.core->injection.focus());
  EXPECT_EQ(s.http_client, t.core->http_client);
}

// The platform's side of typing: a trusted desktop whose focused window keeps
// what it is typed.
struct FakeDesktop : AccessibilityProbe, FocusService, KeystrokeSynth {
  // Guards typed and activations, which the core's worker threads write through App and Keys and
  // the test reads after the run.
  std::mutex mu;
  std::string typed;
  int activations = 0;

  bool is_trusted() override { return true; }
  // Always reports pid 77 named editor, so the snapshot taken at the first press can be compared
  // with this exact value.
  std::optional<FocusSnapshot> frontmost_application() override { return FocusSnapshot{77, "editor"}; }
  std::unique_ptr<RunningApplication> running_application(pid_t) override {
    // App keeps a reference to the desktop, so it must not outlive it; the test keeps the desktop
    // alive through a shared_ptr for the whole run.
    struct App final : RunningApplication {
      FakeDesktop& d;
      explicit App(FakeDesktop& d) : d(d) {}
      bool is_hidden() override { return false; }
      void unhide() override {}
      bool activate() override {
        std::lock_guard lock(d.mu);
        ++d.activations;
        return true;
      }
      bool receives_keys() override { return true; }
    };
    return std::make_unique<App>(*this);
  }
  Result<std::unique_ptr<Keystrokes>> create() override {
    struct Keys final : Keystrokes {
      FakeDesktop& d;
      explicit Keys(FakeDesktop& d) : d(d) {}
      // Appends rather than replaces, so several type_text calls add up to one string that is
      // compared with the payload text.
      TypingResult type_text(std::string_view text) override {
        std::lock_guard lock(d.mu);
        d.typed += text;
        return {};
      }
      Status key_event(PasteKey, KeyDirection) override { return {}; }
    };
    return std::unique_ptr<Keystrokes>(std::make_unique<Keys>(*this));
  }
};

struct FakeShortcuts : ShortcutService {
  std::map<std::string, ShortcutHandler> handlers;
  Status unregister_all() override {
    handlers.clear();
    return {};
  }
  Status register_shortcut(const Shortcut& s, ShortcutHandler handler) override {
    // The key joins modifiers and key with a colon, so F6 with no modifiers is stored under
    // "0:F6", the name press uses.
    handlers[std::to_string(s.modifiers) + ":" + s.key] = std::move(handler);
    return {};
  }
  // Calls the stored handler with an empty Shortcut in the Pressed state; at throws
  // std::out_of_range if nothing was registered under that name.
  void press(const std::string& name) { handlers.at(name)(Shortcut{}, ShortcutState::Pressed); }
};

// Produces n samples of a 440 Hz sine at 16 kHz with amplitude 12000, starting at sample offset so
// that consecutive chunks join without a phase jump; offset 800 continues exactly where the first
// 800-sample chunk ended.
std::vector<std::int16_t> tone(std::size_t n, std::size_t offset) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440.0 * double(offset + i) / 16000));
  return out;
}

// The core built from fakes of every adapter, the way the shell builds it from
// the real ones: a hotkey press records, the local engine transcribes, the
// cleanup tidies and the text is typed into the window that had the focus.
TEST(CoreWithFakes, HotkeyToTypedTextThroughEveryBinding) {
  testing::TempDir dir;
  auto events = std::make_shared<RecordingEventSink>();
  auto windows = std::make_shared<testing::CountingWindowPort>();
  auto audio = std::make_shared<testing::FakeService>();
  audio->default_device = testing::device("Mic", 16000, 1, SampleFormat::I16);
  auto whisper = std::make_shared<testing::FakeWhisper>();
  whisper->segments = {std::string(" Um, hello there.")};
  auto desktop = std::make_shared<FakeDesktop>();
  auto shortcuts = std::make_shared<FakeShortcuts>();

  CoreAdapters a;
  a.data_dir = dir / "data";
  a.runtime = std::make_shared<Runtime>(2, 2);
  a.events = events;
  a.windows = windows;
  a.audio = audio;
  a.injection.accessibility = desktop;
  a.injection.focus = desktop;
  a.injection.keystrokes = desktop;
  a.shortcuts = shortcuts;
  a.whisper = whisper;
  Core core(std::move(a));

  Settings settings = default_settings();
  settings.mode = TranscriptionMode::Local;
  settings.hotkey = "F6";
  ASSERT_TRUE(core.settings.save(settings).ok());
  // Puts a file named after the configured local model in data/models so the local engine has a
  // model to load; its contents are arbitrary.
  testing::write_text_file(dir / "data" / "models" / settings.local_model, "model bytes");
  ASSERT_TRUE(core.register_hotkeys().ok());

  // The first press starts recording and captures the frontmost window as the focus snapshot.
  shortcuts->press("0:F6");
  ASSERT_EQ(core.state.status->read(), DictationStatus::Recording);
  EXPECT_EQ(core.state.focus->read(), (FocusSnapshot{77, "editor"}));
  // The microphone opens on the pool.
  for (int i = 0; i < 2000 && !core.state.recorder->read(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto recorder = core.state.recorder->read();
  ASSERT_NE(recorder, nullptr);
  // Delivers one second of audio, 16000 samples in twenty chunks of 800, each one continuing the
  // tone's phase.
  for (std::size_t off = 0; off < 16000; off += 800) ASSERT_TRUE(audio->deliver(tone(800, off)));
  // The worker has conditioned most of the second before the stop.
  for (int i = 0; i < 2000 && recorder->samples->size() < 12000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Drops the test's own reference so that no recorder is held here when the second press stops
  // recording.
  recorder.reset();
  shortcuts->press("0:F6");

  // The idle state with a null mode is the last event the pipeline emits, so waiting for it means
  // typing has finished.
  const RecordingEventSink::Event idle{"state-changed", R"({"state":"idle","mode":null})"};
  for (int i = 0; i < 2000 && (events->events().empty() || !(events->events().back() == idle)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> names;
  std::string ready;
  for (const auto& e : events->events()) {
    // State changes are compared by payload and all other events by name, giving one list that
    // fixes the exact order.
    names.push_back(e.name == "state-changed" ? e.payload : e.name);
    if (e.name == "transcription-ready") ready = e.payload;
  }
  EXPECT_EQ(names, (std::vector<std::string>{R"({"state":"recording","mode":"local"})",
                                             R"({"state":"processing","mode":"local"})", "transcription-ready",
                                             R"({"state":"done","mode":"local"})", idle.payload}));
  ASSERT_FALSE(ready.empty());
  auto payload = json::parse(ready);
  EXPECT_EQ(payload["mode"], "local");
  // The original is the whisper segment with its leading space trimmed, while the typed text has
  // had the filler word removed by the cleanup.
  EXPECT_EQ(payload["original"], "Um, hello there.");
  std::lock_guard lock(desktop->mu);
  EXPECT_EQ(desktop->typed, payload["text"].get<std::string>());
  EXPECT_EQ(desktop->typed.find("Um"), std::string::npos) << desktop->typed;
  EXPECT_GE(desktop->activations, 1) << "the focus is restored before typing";
  // At least the full second that was fed in must reach the whisper fake.
  EXPECT_GE(whisper->samples_seen.size(), 16000u);
  EXPECT_EQ(windows->updates, 4);
  // The focus cell is empty again once the dictation has ended.
  EXPECT_FALSE(core.state.focus->read());
  // The model loaded for this transcription stays in the slot afterwards.
  EXPECT_EQ(core.state.loaded_model->read()->name, settings.local_model);
}

struct RecordingShortcuts : ShortcutService {
  std::vector<std::string> calls;
  Status unregister_all() override {
    calls.push_back("unregister");
    return {};
  }
  Status register_shortcut(const Shortcut& s, ShortcutHandler) override {
    calls.push_back("register " + s.key);
    return {};
  }
};

TEST(Relaunch, ReleasesTheHotkeysAndStartsTheProgramAsItWasStarted) {
  testing::TempDir dir;
  const auto marker = dir / "started";
  struct Case {
    LaunchCommand launch;
    bool starts;
  };
  // The first case runs a shell that writes the marker, with the marker path passed as $0; the
  // second names an executable that does not exist, so the launch fails.
  const Case cases[] = {
      {{"/bin/sh", {"sh", "-c", "echo started > \"$0\"", marker.string()}}, true},
      {{dir / "missing", {"zemti"}}, false},
  };
  for (const auto& c : cases) {
    auto shortcuts = std::make_shared<RecordingShortcuts>();
    CoreAdapters adapters;
    adapters.data_dir = dir.path();
    adapters.shortcuts = shortcuts;
    adapters.launch = c.launch;
    Core core(std::move(adapters));
    // The updater is configured with the same executable as the launch command.
    EXPECT_EQ(core.updater.config().executable, c.launch.executable);
    auto r = core.relaunch();
    ASSERT_EQ(r.ok(), c.starts) << (r.ok() ? "" : r.error());
    ASSERT_FALSE(shortcuts->calls.empty());
    EXPECT_EQ(shortcuts->calls.front(), "unregister");
    if (c.starts) {
      EXPECT_EQ(shortcuts->calls.size(), 1u);  // stays released for the new instance
      // The child writes the marker asynchronously, so this polls for up to about ten seconds.
      for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(std::filesystem::exists(marker));
    } else {
      EXPECT_NE(r.error().find("missing"), std::string::npos) << r.error();
      const auto& calls = shortcuts->calls;  // registered again
      // After a failed launch the hotkeys are registered again; the search skips the first call
      // and expects the default Backquote key.
      EXPECT_NE(std::find(calls.begin() + 1, calls.end(), "register Backquote"), calls.end());
    }
  }
}

}  // namespace
}  // namespace zemti
