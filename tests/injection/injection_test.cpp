// Focus capture and restore, typing and the clipboard paste over fakes of the
// platform: what reaches the desktop, in which order, and what is logged.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "injection/inject.hpp"
#include "injection/typing_refusal.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using log::Level;
using Journal = std::vector<std::string>;

struct FakeApp {
  bool hidden = false;
  bool activates = true;
};

class FakeFocus final : public FocusService {
 public:
  FakeFocus(Journal& j, FocusCell* cell = nullptr) : journal_(j), cell_(cell) {}
  std::optional<FocusSnapshot> frontmost;
  std::map<pid_t, FakeApp> apps;
  bool lock_was_held = false;

  std::optional<FocusSnapshot> frontmost_application() override { return frontmost; }
  std::unique_ptr<RunningApplication> running_application(pid_t pid) override {
    journal_.push_back("lookup " + std::to_string(pid));
    if (cell_) {
      // restore_focus must keep the cell locked while it talks to the desktop
      bool free = cell_->mutex().try_lock();
      if (free) cell_->mutex().unlock();
      lock_was_held = !free;
    }
    auto it = apps.find(pid);
    if (it == apps.end()) return nullptr;
    struct App final : RunningApplication {
      Journal& j;
      FakeApp& a;
      App(Journal& j, FakeApp& a) : j(j), a(a) {}
      bool is_hidden() override { return a.hidden; }
      void unhide() override { j.push_back("unhide"); a.hidden = false; }
      bool activate() override { j.push_back("activate"); return a.activates; }
    };
    return std::make_unique<App>(journal_, it->second);
  }

 private:
  Journal& journal_;
  FocusCell* cell_;
};

struct FakeAccessibility final : AccessibilityProbe {
  explicit FakeAccessibility(Journal& j) : journal(j) {}
  Journal& journal;
  bool trusted = true;
  bool is_trusted() override {
    journal.push_back("trusted?");
    return trusted;
  }
};

class FakeSynth final : public KeystrokeSynth {
 public:
  explicit FakeSynth(Journal& j) : journal_(j) {}
  std::optional<std::string> create_error;
  std::optional<std::string> type_error;
  int fail_event = -1;  // index of the key event that fails

  Result<std::unique_ptr<Keystrokes>> create() override {
    if (create_error) return err(*create_error);
    struct Keys final : Keystrokes {
      FakeSynth& s;
      int events = 0;
      explicit Keys(FakeSynth& s) : s(s) {}
      Status type_text(std::string_view text) override {
        if (s.type_error) return err(*s.type_error);
        s.journal_.push_back("type " + std::string(text));
        return {};
      }
      Status key_event(PasteKey key, KeyDirection dir) override {
        if (events++ == s.fail_event) return err("event refused");
        s.journal_.push_back(std::string(key == PasteKey::Modifier ? "mod" : "v") +
                             (dir == KeyDirection::Press ? " down" : " up"));
        return {};
      }
    };
    return std::unique_ptr<Keystrokes>(std::make_unique<Keys>(*this));
  }

 private:
  Journal& journal_;
};

class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(Journal& j) : journal_(j) {}
  ClipboardContent content;
  std::optional<std::string> open_error, read_error, write_error, restore_error;
  std::deque<std::function<void()>> timers;

  Status open() override {
    if (open_error) return err(*open_error);
    return {};
  }
  Result<ClipboardContent> read() override {
    if (read_error) return err(*read_error);
    return content;
  }
  Status write_text(std::string_view text) override {
    if (write_error) return err(*write_error);
    journal_.push_back("clipboard " + std::string(text));
    content = text_content(text);
    return {};
  }
  Status write(const ClipboardContent& c) override {
    if (restore_error) return err(*restore_error);
    content = c;
    return {};
  }
  Status clear() override {
    content = {};
    return {};
  }
  void run_later(std::chrono::milliseconds delay, std::function<void()> task) override {
    EXPECT_EQ(delay, 60ms);
    timers.push_back(std::move(task));
  }
  void fire_timers() {
    while (!timers.empty()) {
      auto t = std::move(timers.front());
      timers.pop_front();
      t();
    }
  }
  static ClipboardContent text_content(std::string_view text) {
    return {{{"text/plain;charset=utf-8", std::string(text)}}};
  }

 private:
  Journal& journal_;
};

struct Rig {
  Journal journal;
  FocusCell cell;
  std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>(journal, &cell);
  std::shared_ptr<FakeAccessibility> access = std::make_shared<FakeAccessibility>(journal);
  std::shared_ptr<FakeSynth> synth = std::make_shared<FakeSynth>(journal);
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>(journal);
  InjectionPorts ports{access, focus, synth, clip};

  Rig() {
    focus->apps[42] = {};
    cell.write(FocusSnapshot{42, "org.example.Editor"});
  }
  InjectionReport paste(std::string_view text) { return paste_via_clipboard(ports, cell, text); }
};

// ---------------------------------------------------------------- focus

TEST(FocusCapture, StoresTheFrontmostApplicationOrNone) {
  testing::LogCapture logs;
  Journal j;
  FakeFocus focus(j);
  FocusCell cell;
  focus.frontmost = FocusSnapshot{7, std::nullopt};
  capture_focus(focus, cell);
  EXPECT_EQ(cell.read(), (FocusSnapshot{7, std::nullopt}));

  focus.frontmost = FocusSnapshot{9, "org.example.App"};
  capture_focus(focus, cell);
  EXPECT_EQ(cell.read(), (FocusSnapshot{9, "org.example.App"}));

  // A second capture that finds nothing empties the cell.
  focus.frontmost.reset();
  capture_focus(focus, cell);
  EXPECT_EQ(cell.read(), std::nullopt);

  EXPECT_EQ(logs.messages("zemti_lib::injection::focus"),
            (std::vector<std::string>{
                "Captured focus: pid=7, bundle=None", "Focus snapshot: Some(\"captured\")",
                "Captured focus: pid=9, bundle=Some(\"org.example.App\")", "Focus snapshot: Some(\"captured\")",
                "Focus snapshot: None"}));
}

TEST(FocusRestore, ActsOnTheCapturedApplicationAndOnlyLogsTrouble) {
  struct Case {
    const char* name;
    std::optional<FocusSnapshot> snapshot;
    std::optional<FakeApp> app;  // the running application with pid 42, if any
    Journal calls;
    std::vector<std::pair<Level, std::string>> logs;
  };
  const std::vector<Case> cases = {
      {"empty cell", std::nullopt, FakeApp{}, {}, {}},
      {"no pid", FocusSnapshot{std::nullopt, "x"}, FakeApp{}, {}, {}},
      {"activated", FocusSnapshot{42, "org.example.Editor"}, FakeApp{},
       {"lookup 42", "activate"}, {{Level::Debug, "Focus restored to pid=42 (org.example.Editor)"}}},
      {"hidden is unhidden first", FocusSnapshot{42, std::nullopt}, FakeApp{true, true},
       {"lookup 42", "unhide", "activate"}, {{Level::Debug, "Focus restored to pid=42 (unknown)"}}},
      {"activation refused", FocusSnapshot{42, "org.example.Editor"}, FakeApp{false, false},
       {"lookup 42", "activate"}, {{Level::Warn, "Focus restore failed for pid=42 (org.example.Editor)"}}},
      {"process gone", FocusSnapshot{42, std::nullopt}, std::nullopt,
       {"lookup 42"}, {{Level::Warn, "Focus restore failed: no running app for pid=42 (unknown)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Journal j;
    FocusCell cell(c.snapshot);
    FakeFocus focus(j, &cell);
    if (c.app) focus.apps[42] = *c.app;
    restore_focus(focus, cell);
    EXPECT_EQ(j, c.calls);
    std::vector<std::pair<Level, std::string>> got;
    for (const auto& r : logs.records()) got.emplace_back(r.level, r.message);
    EXPECT_EQ(got, c.logs);
    EXPECT_EQ(cell.read(), c.snapshot) << "restore never changes the cell";
    if (!c.calls.empty()) {
      EXPECT_TRUE(focus.lock_was_held);
    }
  }
}

// ---------------------------------------------------------------- typing

TEST(TypeText, RestoresTheFocusBeforeEveryPieceAndSkipsEmptyOnes) {
  Rig r;
  testing::LogCapture logs;
  type_text(r.ports, r.cell, "");
  EXPECT_TRUE(r.journal.empty()) << "an empty piece touches nothing";
  type_text(r.ports, r.cell, "Grüße");
  type_text(r.ports, r.cell, " ");
  EXPECT_EQ(r.journal, (Journal{"trusted?", "lookup 42", "activate", "type Grüße",
                                "trusted?", "lookup 42", "activate", "type  "}));
  EXPECT_TRUE(logs.messages("zemti_lib::hotkey").empty());
}

TEST(TypeText, FailuresAreLoggedNotRaised) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string logged;
    Journal calls;
  };
  const std::vector<Case> cases = {
      {"permission withdrawn", [](Rig& r) { r.access->trusted = false; },
       "Streaming injection error: Permission denied", {"trusted?"}},
      {"synthesizer cannot start", [](Rig& r) { r.synth->create_error = "no display"; },
       "Streaming injection error: Keystroke synthesizer start-up failed: no display",
       {"trusted?", "lookup 42", "activate"}},
      {"typing fails", [](Rig& r) { r.synth->type_error = "connection lost"; },
       "Streaming injection error: Typing failed: connection lost", {"trusted?", "lookup 42", "activate"}},
      {"captured app has quit: typed where the focus is", [](Rig& r) { r.focus->apps.clear(); }, "",
       {"trusted?", "lookup 42", "type hi"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    testing::LogCapture logs;
    type_text(r.ports, r.cell, "hi");
    EXPECT_EQ(r.journal, c.calls);
    auto errors = logs.messages("zemti_lib::hotkey");
    EXPECT_EQ(errors, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(Level::Error, c.logged));
    }
  }
}

// A text the typer refuses for want of spare key codes (nothing was typed)
// goes by the paste path exactly as it is, untrimmed and without an added
// space; the user's clipboard comes back afterwards.
TEST(TypeText, TextTheTyperCannotTakeGoesByThePastePathAsItIs) {
  Rig r;
  r.synth->type_error = std::string(kTypingNeedsPaste);
  r.clip->content = FakeClipboard::text_content("mine");
  testing::LogCapture logs;
  type_text(r.ports, r.cell, " 汉字很多 ");
  EXPECT_EQ(r.journal, (Journal{"trusted?", "lookup 42", "activate", "trusted?", "clipboard  汉字很多 ", "lookup 42",
                                "activate", "mod down", "v down", "v up", "mod up"}));
  EXPECT_TRUE(logs.messages("zemti_lib::hotkey").empty());
  r.clip->fire_timers();
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("mine"));

  // A paste that fails too is the dictation's typing error.
  Rig failing;
  failing.synth->type_error = std::string(kTypingNeedsPaste);
  failing.clip->write_error = "no owner";
  testing::LogCapture failed;
  type_text(failing.ports, failing.cell, "汉字");
  EXPECT_TRUE(failed.contains(Level::Error, "Streaming injection error: " + std::string(paste_failed_text())));
  EXPECT_TRUE(failed.contains(Level::Warn, "Clipboard paste failed: Clipboard write: no owner"));
}

// ---------------------------------------------------------------- paste

TEST(PasteViaClipboard, PastesTrimmedTextPlusSpaceAndCountsBytes) {
  struct Case {
    std::string text;
    std::string pasted;
    std::size_t chars;
  };
  const std::vector<Case> cases = {
      {"hello", "hello ", 6},
      {"\u00a0 héllo\n", "héllo ", 7},  // Unicode white space trimmed; bytes, not characters
      {"a b", "a b ", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Rig r;
    testing::LogCapture logs;
    r.clip->content = FakeClipboard::text_content("mine");
    InjectionReport rep = r.paste(c.text);
    EXPECT_EQ(rep, (InjectionReport{true, InjectionMethod::ClipboardPaste, c.chars, std::nullopt}));
    EXPECT_EQ(r.journal, (Journal{"trusted?", "clipboard " + c.pasted, "lookup 42", "activate", "mod down",
                                  "v down", "v up", "mod up"}));
    EXPECT_TRUE(logs.contains(Level::Info, "Injected " + std::to_string(c.chars) + " chars via clipboard paste"));
    EXPECT_TRUE(logs.contains(Level::Debug, "Paste keystroke sent"));
    EXPECT_EQ(r.clip->content, FakeClipboard::text_content(c.pasted)) << "restored only after the delay";
    r.clip->fire_timers();
    EXPECT_EQ(r.clip->content, FakeClipboard::text_content("mine"));
  }
}

TEST(PasteViaClipboard, WhiteSpaceOnlyIsRefusedWithoutTouchingAnything) {
  Rig r;
  testing::LogCapture logs;
  r.clip->content = FakeClipboard::text_content("mine");
  EXPECT_EQ(r.paste(" \t\u2003\n"), (InjectionReport{false, InjectionMethod::ClipboardPaste, 0, "Empty text"}));
  EXPECT_TRUE(r.journal.empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_TRUE(r.clip->timers.empty());
}

TEST(PasteViaClipboard, FailuresAnswerOneTextAndLogTheCause) {
  const std::string modifier = accessibility_missing_text().starts_with("macOS") ? "Command" : "Control";
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string cause;
    Journal calls;
    std::string clipboard_after;
  };
  const std::vector<Case> cases = {
      {"no permission", [](Rig& r) { r.access->trusted = false; }, std::string(accessibility_missing_text()),
       {"trusted?"}, "mine"},
      {"clipboard unreachable", [](Rig& r) { r.clip->open_error = "no GUI"; }, "Clipboard init: no GUI",
       {"trusted?"}, "mine"},
      {"write fails", [](Rig& r) { r.clip->write_error = "refused"; }, "Clipboard write: refused",
       {"trusted?"}, "mine"},
      {"synthesizer cannot start", [](Rig& r) { r.synth->create_error = "no XTEST"; },
       "Paste keystroke: Keystroke synthesizer start-up failed: no XTEST",
       {"trusted?", "clipboard hi ", "lookup 42", "activate"}, "hi "},
      {"modifier press fails", [](Rig& r) { r.synth->fail_event = 0; },
       "Paste keystroke: " + modifier + " press: event refused",
       {"trusted?", "clipboard hi ", "lookup 42", "activate"}, "hi "},
      {"V press fails: no releases follow", [](Rig& r) { r.synth->fail_event = 1; },
       "Paste keystroke: V press: event refused",
       {"trusted?", "clipboard hi ", "lookup 42", "activate", "mod down"}, "hi "},
      {"modifier release fails", [](Rig& r) { r.synth->fail_event = 3; },
       "Paste keystroke: " + modifier + " release: event refused",
       {"trusted?", "clipboard hi ", "lookup 42", "activate", "mod down", "v down", "v up"}, "hi "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.clip->content = FakeClipboard::text_content("mine");
    c.setup(r);
    testing::LogCapture logs;
    EXPECT_EQ(r.paste("hi"),
              (InjectionReport{false, InjectionMethod::ClipboardPaste, 0, std::string(paste_failed_text())}));
    EXPECT_EQ(r.journal, c.calls);
    EXPECT_EQ(logs.messages("zemti_lib::injection::inject"),
              std::vector<std::string>{"Clipboard paste failed: " + c.cause});
    EXPECT_TRUE(logs.contains(Level::Warn, "Clipboard paste failed: " + c.cause));
    EXPECT_TRUE(r.clip->timers.empty()) << "no restore after a failure";
    EXPECT_EQ(r.clip->content, FakeClipboard::text_content(c.clipboard_after));
  }
}

TEST(PasteViaClipboard, RestoresWhatTheClipboardHeld) {
  const ClipboardContent rich{{{"text/plain;charset=utf-8", "caption"},
                               {"text/html", "<b>caption</b>"},
                               {"image/png", std::string("\x89PNG\r\n\x1a\n\0\x01", 10)}}};
  const ClipboardContent image_only{{{"image/png", std::string("\x89PNG\0", 5)}}};
  struct Case {
    const char* name;
    ClipboardContent before;
    ClipboardContent after;
  };
  const std::vector<Case> cases = {
      {"every format", rich, rich},
      {"an image without text", image_only, image_only},
      {"empty clipboard is cleared", {}, {}},
      {"empty text is cleared, not rewritten", FakeClipboard::text_content(""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.clip->content = c.before;
    ASSERT_TRUE(r.paste("dictated").success);
    r.clip->fire_timers();
    EXPECT_EQ(r.clip->content, c.after);
  }
}

TEST(PasteViaClipboard, UnreadableClipboardIsLeftAloneNotWiped) {
  Rig r;
  r.clip->read_error = "owner did not answer";
  ASSERT_TRUE(r.paste("dictated").success);
  r.clip->fire_timers();
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("dictated "));
}

TEST(PasteViaClipboard, QuickSuccessionEndsWithTheUsersContent) {
  Rig r;
  r.clip->content = FakeClipboard::text_content("mine");
  ASSERT_TRUE(r.paste("first").success);
  ASSERT_TRUE(r.paste("second").success);  // before the first restore is due
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("second "));
  r.clip->fire_timers();  // the first restore was cancelled, the second puts "mine" back
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("mine"));

  // A second paste that fails after taking over still lets the content return.
  r.clip->content = FakeClipboard::text_content("mine");
  ASSERT_TRUE(r.paste("first").success);
  r.synth->fail_event = 1;
  EXPECT_FALSE(r.paste("second").success);
  r.clip->fire_timers();
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("mine"));
}

TEST(PasteViaClipboard, RestoreTroubleIsAWarning) {
  for (bool open_fails : {true, false}) {
    Rig r;
    r.clip->content = FakeClipboard::text_content("mine");
    ASSERT_TRUE(r.paste("x").success);
    testing::LogCapture logs;
    (open_fails ? r.clip->open_error : r.clip->restore_error) = "gone";
    r.clip->fire_timers();
    EXPECT_TRUE(logs.contains(Level::Warn, open_fails ? "Could not init clipboard for restore: gone"
                                                      : "Could not restore clipboard: gone"));
  }
}

TEST(InjectionMethodText, DisplayForms) {
  EXPECT_EQ(display(InjectionMethod::ClipboardPaste), "ClipboardPaste");
  EXPECT_EQ(display(InjectionMethod::Typing), "Typing");
}

}  // namespace
}  // namespace zemti
