// setup, the tray's handlers and the two listeners over a fake shell.
#include <gtest/gtest.h>

#include "app/core.hpp"
#include "app/setup.hpp"
#include "dictation/shortcuts.hpp"
#include "settings/store.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

// Records every shell call as a string in order so that tests can compare whole sequences;
// tray_error makes build_tray fail and exit_refused makes request_exit fail.
struct FakeShell : SetupShell {
  std::vector<std::string> calls;
  std::optional<std::string> tray_error;
  bool exit_refused = false;
  Status run_main_script(const std::string& script) override {
    calls.push_back("script " + script);
    return {};
  }
  Status build_tray() override {
    calls.push_back("tray");
    if (tray_error) return err(*tray_error);
    return {};
  }
  void show_main_window_now() override { calls.push_back("show main"); }
  void toggle_main_window() override { calls.push_back("toggle main"); }
  void update_mic_indicator_window() override { calls.push_back("indicator"); }
  Status request_exit(int code) override {
    calls.push_back("exit " + std::to_string(code));
    if (exit_refused) return err("loop gone");
    return {};
  }
  void exit_now(int code) override { calls.push_back("exit now " + std::to_string(code)); }
  // Tray marks are kept apart from calls, so the call sequence checks are not affected by mode
  // updates.
  void show_tray_mode(TranscriptionMode mode) override { tray_marks.push_back(mode); }
  std::vector<TranscriptionMode> tray_marks;
};

// refuse makes every registration fail, which exercises setup's error logging; unregister_all
// clears the list, so it holds only the registrations made since the last clear.
struct FakeShortcuts : ShortcutService {
  std::vector<std::string> registered;
  bool refuse = false;
  Status unregister_all() override {
    registered.clear();
    return {};
  }
  Status register_shortcut(const Shortcut& s, ShortcutHandler) override {
    if (refuse) return err("taken by another client");
    registered.push_back(s.key);
    return {};
  }
};

class Setup : public ::testing::Test {
 protected:
  // Members are initialized before this body runs, so dir, bus and shortcuts already exist; the
  // bus wraps the recording sink, so the test sees every emitted event.
  Setup() {
    CoreAdapters a;
    a.data_dir = dir.path() / "data";
    a.events = bus;
    a.runtime = std::make_shared<Runtime>(2, 2);
    a.shortcuts = shortcuts;
    core = std::make_unique<Core>(std::move(a));
  }
  void run_setup() { setup(*core, *bus, shell); }
  Settings stored() { return core->settings.current(); }

  testing::TempDir dir;
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::shared_ptr<EventBus> bus = std::make_shared<EventBus>(events);
  FakeShell shell;
  std::shared_ptr<FakeShortcuts> shortcuts = std::make_shared<FakeShortcuts>();
  std::unique_ptr<Core> core;
};

TEST_F(Setup, StepsInOrder) {
  testing::LogCapture logs("info");
  Settings s = default_settings();
  s.theme = "light";
  ASSERT_TRUE(core->settings.save(s).ok());
  run_setup();
  // The theme class script comes first, then the tray, the main window and the indicator.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"script document.documentElement.className = 'light';", "tray",
                                                   "show main", "indicator"}));
  const auto lines = logs.messages("zemti_lib");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "Zemti setup starting…");
  EXPECT_EQ(lines.back(), "Zemti setup complete");
  // Backquote appears twice with no unregister_all between the two registrations, since that call
  // would have emptied the list.
  EXPECT_EQ(shortcuts->registered, (std::vector<std::string>{"Backquote", "Backquote"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "settings.json"));
  core->runtime().shutdown();
  // No dictionary, snippets or model files: the tasks say nothing.
  for (const auto& l : logs.messages("zemti_lib")) {
    EXPECT_EQ(l.find("Loaded"), std::string::npos) << l;
    EXPECT_EQ(l.find("Preload"), std::string::npos) << l;
  }
}

TEST_F(Setup, ThemeClass) {
  // Only the exact lowercase light maps to the light class; other casing, dark and an empty theme
  // all give an empty class.
  for (const auto& [theme, cls] : {std::pair{"light", "light"}, std::pair{"Light", ""}, std::pair{"dark", ""},
                                   std::pair{"", ""}}) {
    EXPECT_EQ(theme_class(theme), cls) << theme;
  }
}

TEST_F(Setup, FailuresAreLoggedAndSetupGoesOn) {
  testing::LogCapture logs("info");
  shell.tray_error = "no system tray is available on this desktop";
  shortcuts->refuse = true;
  run_setup();
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Tray setup failed (non-fatal): no system tray is available on this desktop"));
  // No message equals the bare prefix, because the full line appends the refusal reason.
  EXPECT_EQ(logs.count("Hotkey registration failed: "), 0u);  // the full line carries the reason
  bool hotkey_error = false;
  for (const auto& r : logs.records()) {
    // rfind at position 0 only checks whether the message starts with the prefix.
    hotkey_error |= r.level == log::Level::Error && r.message.rfind("Hotkey registration failed: ", 0) == 0;
  }
  EXPECT_TRUE(hotkey_error);
  // Setup still reaches the indicator step after both the tray and the hotkey failures.
  EXPECT_EQ(shell.calls.back(), "indicator");
  EXPECT_EQ(logs.messages("zemti_lib").back(), "Zemti setup complete");
  // The listeners are subscribed all the same.
  shortcuts->refuse = false;
  // Even a payload that is not JSON makes the listener register the hotkeys again, leaving two
  // keys now that refusal is off.
  ASSERT_TRUE(bus->emit("settings-updated", "not json").ok());
  EXPECT_EQ(shortcuts->registered.size(), 2u);
}

TEST_F(Setup, TraySetModeStoresOnlyForOneJsonString) {
  run_setup();
  // Only a payload that is exactly one JSON string equal to local, whitespace allowed around it,
  // selects Local; other casing, other strings, numbers, objects, trailing tokens and empty input
  // leave Cloud.
  const std::pair<const char*, TranscriptionMode> cases[] = {
      {R"("local")", TranscriptionMode::Local}, {R"("Local")", TranscriptionMode::Cloud},
      {R"( "local" )", TranscriptionMode::Local}, {R"("other")", TranscriptionMode::Cloud},
      {"5", TranscriptionMode::Cloud},          {R"({"mode":"local"})", TranscriptionMode::Cloud},
      {R"("local" 1)", TranscriptionMode::Cloud}, {"", TranscriptionMode::Cloud},
  };
  for (const auto& [payload, expected] : cases) {
    // Each case stores Cloud first, so only the event can change the mode.
    Settings s = stored();
    s.mode = TranscriptionMode::Cloud;
    ASSERT_TRUE(core->settings.save(s).ok());
    ASSERT_TRUE(bus->emit("tray-set-mode", payload).ok());
    EXPECT_EQ(stored().mode, expected) << payload;
  }
  // Every event reaches the pages too, in order.
  EXPECT_EQ(events->events().size(), std::size(cases));
}

TEST_F(Setup, TrayHandlers) {
  run_setup();
  shell.calls.clear();
  // Each mode item stores the mode and emits tray-set-mode with the mode as a JSON string.
  on_tray_menu(*core, shell, "mode_local");
  EXPECT_EQ(stored().mode, TranscriptionMode::Local);
  on_tray_menu(*core, shell, "mode_cloud");
  EXPECT_EQ(stored().mode, TranscriptionMode::Cloud);
  EXPECT_EQ(events->events(), (std::vector<RecordingEventSink::Event>{{"tray-set-mode", R"("local")"},
                                                                        {"tray-set-mode", R"("cloud")"}}));
  on_tray_menu(*core, shell, "show_settings");
  on_tray_menu(*core, shell, "unknown");
  // Together with show_settings and unknown above, these clicks add exactly two toggles to the
  // expected list below.
  for (auto click : {TrayClick::LeftPress, TrayClick::Right, TrayClick::Middle, TrayClick::Double,
                     TrayClick::LeftRelease}) {
    on_tray_icon_event(shell, click);
  }
  on_tray_menu(*core, shell, "quit");
  shell.exit_refused = true;
  testing::LogCapture logs("info");
  // When request_exit fails, the error is logged and exit_now is called with the same code.
  on_tray_menu(*core, shell, "quit");
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"toggle main", "toggle main", "exit 0", "exit 0", "exit now 0"}));
  EXPECT_TRUE(logs.contains(log::Level::Error, "failed to exit: loop gone"));
}


TEST_F(Setup, TrayMarksFollowTheStoredMode) {
  using enum TranscriptionMode;
  Settings s = default_settings();
  s.mode = Local;
  ASSERT_TRUE(core->settings.save(s).ok());
  run_setup();
  // Setup shows the stored mode on the tray once.
  EXPECT_EQ(shell.tray_marks, std::vector{Local});
  // From the tray.
  on_tray_menu(*core, shell, "mode_cloud");
  EXPECT_EQ(shell.tray_marks.back(), Cloud);
  on_tray_menu(*core, shell, "mode_local");
  EXPECT_EQ(shell.tray_marks.back(), Local);
  // From a page: its saved settings are announced with "settings-updated".
  s = stored();
  s.mode = Cloud;
  ASSERT_TRUE(core->settings.save(s).ok());
  ASSERT_TRUE(bus->emit("settings-updated", settings_to_json(s)).ok());
  EXPECT_EQ(shell.tray_marks.back(), Cloud);
  // A payload that changes nothing shows the stored mode again.
  ASSERT_TRUE(bus->emit("tray-set-mode", "5").ok());
  EXPECT_EQ(shell.tray_marks.back(), Cloud);
  EXPECT_EQ(shell.tray_marks.size(), 5u);
}

}  // namespace
}  // namespace zemti
