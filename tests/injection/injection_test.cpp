// Focus capture and restore, typing and the clipboard paste over fakes of the
// platform: what reaches the desktop, in which order, and what is logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

#include "injection/inject.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using log::Level;
using Journal = std::vector<std::string>;

// Behaviour of one running application: hidden makes restore unhide it before activating,
// activates is what activate() answers, and gets_keys is what receives_keys() answers. Brace
// initialisation follows this order, so FakeApp{true, true} is hidden but activates, and
// FakeApp{false, false} is visible but refuses activation.
struct FakeApp {
  bool hidden = false;
  bool activates = true;
  bool gets_keys = true;
};

// Focus service that writes each application lookup to the shared journal. When it is given a
// cell, it records whether that cell's mutex was held during the lookup.
class FakeFocus final : public FocusService {
 public:
  FakeFocus(Journal& j, FocusCell* cell = nullptr) : journal_(j), cell_(cell) {}
  // Returned as is by frontmost_application, so the capture tests set it directly.
  std::optional<FocusSnapshot> frontmost;
  // Running applications by pid; a pid missing here makes running_application return nullptr,
  // which the tests use for a process that has quit.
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
    // Holds a reference into the apps map, so unhide writes hidden = false back into the map entry
    // the test set up.
    struct App final : RunningApplication {
      Journal& j;
      FakeApp& a;
      App(Journal& j, FakeApp& a) : j(j), a(a) {}
      bool is_hidden() override { return a.hidden; }
      void unhide() override {
        j.push_back("unhide");
        a.hidden = false;
      }
      bool activate() override {
        j.push_back("activate");
        return a.activates;
      }
      bool receives_keys() override {
        j.push_back("gets keys?");
        return a.gets_keys;
      }
    };
    return std::make_unique<App>(journal_, it->second);
  }

 private:
  Journal& journal_;
  FocusCell* cell_;
};

// Each trust query is journaled as "trusted?", which lets tests see whether a path checked
// permission before doing anything else; trusted = false is the withdrawn-permission case.
struct FakeAccessibility final : AccessibilityProbe {
  explicit FakeAccessibility(Journal& j) : journal(j) {}
  Journal& journal;
  bool trusted = true;
  bool is_trusted() override {
    journal.push_back("trusted?");
    return trusted;
  }
};

// Keystroke synthesizer whose knobs make start-up, typing or a single key event fail. Each
// create() gives a fresh Keys object bound to the same settings, so tests can change the settings
// between pieces.
class FakeSynth final : public KeystrokeSynth {
 public:
  explicit FakeSynth(Journal& j) : journal_(j) {}
  std::optional<std::string> create_error;
  std::optional<std::string> type_error;
  std::size_t typed_before_error = 0;  // bytes of the text typed before type_error
  int fail_event = -1;                 // index of the key event that fails
  std::function<void()> on_paste;      // the paste chord's V press reaches the target
  bool asks_guard = false;             // type_text asks the focus guard first, as the real one does
  bool guarded = false;                // the last synthesizer got a focus guard

  // With create_error set, no Keys object exists, so a failing start-up is never followed by "give
  // back" in the journal.
  Result<std::unique_ptr<Keystrokes>> create() override {
    if (create_error) return err(*create_error);
    struct Keys final : Keystrokes {
      FakeSynth& s;
      // Counts key_event calls from 0 so that fail_event can pick one event of the paste chord.
      int events = 0;
      explicit Keys(FakeSynth& s) : s(s) {}
      std::function<bool()> guard;
      void guard_focus(std::function<bool()> keys_reach_target) override {
        guard = std::move(keys_reach_target);
        s.guarded = static_cast<bool>(guard);
      }
      TypingResult type_text(std::string_view text) override {
        // The guard is consulted only when asks_guard is set and one was installed; a false answer
        // fails with zero bytes typed, so the whole piece stays untyped.
        if (s.asks_guard && guard && !guard()) return TypingResult(Error{"the focus moved away"}, 0);
        if (s.type_error) {
          // typed_before_error counts bytes, so substr journals exactly the prefix that reached
          // the target, and the caller is told the same count to send the rest elsewhere.
          if (s.typed_before_error) s.journal_.push_back("type " + std::string(text.substr(0, s.typed_before_error)));
          return TypingResult(Error{*s.type_error}, s.typed_before_error);
        }
        s.journal_.push_back("type " + std::string(text));
        return {};
      }
      Status key_event(PasteKey key, KeyDirection dir) override {
        // The post-increment compares the index before counting. fail_event 0 fails the modifier
        // press, 1 the V press, 2 the V release and 3 the modifier release. A refused event writes
        // nothing to the journal.
        if (events++ == s.fail_event) return err("event refused");
        s.journal_.push_back(std::string(key == PasteKey::Modifier ? "mod" : "v") +
                             (dir == KeyDirection::Press ? " down" : " up"));
        // Pressing V is the moment the target fetches the pasted text; the Rig wires on_paste to
        // the clipboard's paste_chord, so hand-outs rise in the middle of the chord.
        if (key == PasteKey::V && dir == KeyDirection::Press && s.on_paste) s.on_paste();
        return {};
      }
      void give_back_keys() override { s.journal_.push_back("give back"); }
    };
    // Converts to a unique_ptr of the base type so the value fits the Result's type.
    return std::unique_ptr<Keystrokes>(std::make_unique<Keys>(*this));
  }

 private:
  Journal& journal_;
};

// The clipboard with a target behind it: the paste chord makes the target
// fetch the text `fetches` times, and only then does the hand-out count rise,
// as with a real application.
class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(Journal& j) : journal_(j) {}
  ClipboardContent content;
  // Each set error makes the matching method fail; restore_error hits only write(), the
  // whole-content write used to put the old clipboard back, and not write_text.
  std::optional<std::string> open_error, read_error, write_error, restore_error;
  int fetches = 1;               // how often the target fetches the text after the chord
  bool taken_meanwhile = false;  // another application takes the clipboard after the fetch
  int opens_that_work = -1;      // then open fails with open_error (-1: always per open_error)

  // Raises the hand-out count by fetches, so fetches = 0 leaves the count unchanged and
  // wait_handed_out answers false. With taken_meanwhile, the content is replaced as if another
  // application copied something.
  void paste_chord() {
    count_ += static_cast<std::uint64_t>(fetches);
    if (taken_meanwhile) content = text_content("copied elsewhere");
  }
  Status open() override {
    // With opens_that_work 1 and an open_error, the first open succeeds and drops the count to 0,
    // and the second open fails with open_error. At -1, open fails only when open_error is set,
    // and defaults to "closed".
    if (opens_that_work == 0 || (opens_that_work < 0 && open_error)) return err(open_error.value_or("closed"));
    if (opens_that_work > 0) --opens_that_work;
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
  std::uint64_t hand_outs() override { return count_; }
  // Never waits: it answers at once, true only when the count has already risen past the value
  // seen before the chord.
  bool wait_handed_out(std::uint64_t seen, std::chrono::milliseconds) override {
    if (count_ <= seen) return false;
    journal_.push_back("handed out");
    return true;
  }
  // Quiet is reached at once; the journal entry only shows where in the paste the wait was asked
  // for.
  bool wait_quiet(std::chrono::milliseconds, std::chrono::steady_clock::time_point) override {
    journal_.push_back("quiet");
    return true;
  }
  bool holds_written_text() override { return !taken_meanwhile; }
  // One UTF-8 plain-text format, the shape the paste itself writes, so a restored clipboard can be
  // compared with EXPECT_EQ.
  static ClipboardContent text_content(std::string_view text) {
    return {{{"text/plain;charset=utf-8", std::string(text)}}};
  }

 private:
  Journal& journal_;
  std::uint64_t count_ = 0;
};

// One journal shared by every fake, so a test can assert the order of calls across accessibility,
// focus, synthesizer and clipboard.
struct Rig {
  Journal journal;
  FocusCell cell;
  // The focus fake gets the rig's cell so the restore tests can check that the cell stays locked
  // during the lookup.
  std::shared_ptr<FakeFocus> focus = std::make_shared<FakeFocus>(journal, &cell);
  std::shared_ptr<FakeAccessibility> access = std::make_shared<FakeAccessibility>(journal);
  std::shared_ptr<FakeSynth> synth = std::make_shared<FakeSynth>(journal);
  std::shared_ptr<FakeClipboard> clip = std::make_shared<FakeClipboard>(journal);
  InjectionPorts ports{access, focus, synth, clip, nullptr};

  Rig() {
    // Captures its own copy of the shared pointer, so the callback keeps the clipboard alive as
    // long as the synthesizer holds it.
    synth->on_paste = [clip = clip] { clip->paste_chord(); };
    // Pid 42 runs with a default FakeApp: visible, activating and receiving keys, which every test
    // then spoils as its case needs.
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

  // A found application logs two lines and an empty capture logs one; optional fields are written
  // as Some(...) or None.
  EXPECT_EQ(logs.messages("zemti_lib::injection::focus"),
            (std::vector<std::string>{"Captured focus: pid=7, bundle=None", "Focus snapshot: Some(\"captured\")",
                                      "Captured focus: pid=9, bundle=Some(\"org.example.App\")",
                                      "Focus snapshot: Some(\"captured\")", "Focus snapshot: None"}));
}

TEST(FocusRestore, ActsOnTheCapturedApplicationAndOnlyLogsTrouble) {
  struct Case {
    const char* name;
    std::optional<FocusSnapshot> snapshot;
    std::optional<FakeApp> app;  // the running application with pid 42, if any
    Journal calls;
    std::vector<std::pair<Level, std::string>> logs;
  };
  // The first two cases make no lookup and log nothing, because without a pid there is no
  // application to look up.
  const std::vector<Case> cases = {
      {"empty cell", std::nullopt, FakeApp{}, {}, {}},
      {"no pid", FocusSnapshot{std::nullopt, "x"}, FakeApp{}, {}, {}},
      {"activated",
       FocusSnapshot{42, "org.example.Editor"},
       FakeApp{},
       {"lookup 42", "activate"},
       {{Level::Debug, "Focus restored to pid=42 (org.example.Editor)"}}},
      {"hidden is unhidden first",
       FocusSnapshot{42, std::nullopt},
       FakeApp{true, true},
       {"lookup 42", "unhide", "activate"},
       {{Level::Debug, "Focus restored to pid=42 (unknown)"}}},
      {"activation refused",
       FocusSnapshot{42, "org.example.Editor"},
       FakeApp{false, false},
       {"lookup 42", "activate"},
       {{Level::Warn, "Focus restore failed for pid=42 (org.example.Editor)"}}},
      {"process gone",
       FocusSnapshot{42, std::nullopt},
       std::nullopt,
       {"lookup 42"},
       {{Level::Warn, "Focus restore failed: no running app for pid=42 (unknown)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    Journal j;
    // The cell starts out holding the case's snapshot, and restore is expected to leave it
    // unchanged.
    FocusCell cell(c.snapshot);
    FakeFocus focus(j, &cell);
    if (c.app) focus.apps[42] = *c.app;
    restore_focus(focus, cell);
    EXPECT_EQ(j, c.calls);
    std::vector<std::pair<Level, std::string>> got;
    for (const auto& r : logs.records()) got.emplace_back(r.level, r.message);
    EXPECT_EQ(got, c.logs);
    EXPECT_EQ(cell.read(), c.snapshot) << "restore never changes the cell";
    // The lock check means something only when a lookup ran while the cell could be probed.
    if (!c.calls.empty()) {
      EXPECT_TRUE(focus.lock_was_held);
    }
  }
}

// ---------------------------------------------------------------- typing

const std::string kLost =
    "The dictated text is on the clipboard because the window it was dictated into could not be brought back.";
const std::string kRestLost =
    "The rest of the dictated text is on the clipboard because the window it was dictated into could not be "
    "brought back.";
const std::string kHeld = "The dictated text is on the clipboard because the hotkey's keys were still held down.";

TEST(TypeText, RestoresTheFocusBeforeEveryPieceAndSkipsEmptyOnes) {
  Rig r;
  testing::LogCapture logs;
  // An empty piece is dropped before the permission check, so the journal stays empty.
  type_text(r.ports, r.cell, "");
  EXPECT_TRUE(r.journal.empty()) << "an empty piece touches nothing";
  type_text(r.ports, r.cell, "Grüße");
  type_text(r.ports, r.cell, " ");
  // Each non-empty call runs the whole cycle on its own: permission check, focus restore, typing,
  // then handing the keys back. The second typed piece is a single space, so the journal shows
  // "type" followed by two spaces.
  EXPECT_EQ(r.journal, (Journal{"trusted?", "lookup 42", "activate", "type Grüße", "give back", "trusted?", "lookup 42",
                                "activate", "type  ", "give back"}));
  // Success logs nothing under the hotkey target; only failures are logged there.
  EXPECT_TRUE(logs.messages("zemti_lib::hotkey").empty());
}

// A piece that cannot be typed is logged, and what was not typed of it goes to
// the clipboard with one message.
TEST(TypeText, FailuresPutWhatWasNotTypedOnTheClipboard) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string logged;
    Journal calls;
  };
  const std::vector<Case> cases = {
      {"permission withdrawn",
       [](Rig& r) { r.access->trusted = false; },
       "Streaming injection error: Permission denied",
       {"trusted?", "clipboard hello"}},
      {"synthesizer cannot start",
       [](Rig& r) { r.synth->create_error = "no display"; },
       "Streaming injection error: Keystroke synthesizer start-up failed: no display",
       {"trusted?", "lookup 42", "activate", "clipboard hello"}},
      {"typing fails",
       [](Rig& r) { r.synth->type_error = "connection lost"; },
       "Streaming injection error: Typing failed: connection lost",
       {"trusted?", "lookup 42", "activate", "give back", "clipboard hello"}},
      {"typing fails after two characters: the rest goes to the clipboard",
       [](Rig& r) {
         // Two bytes of "hello" were typed, so "he" reached the window and only "llo" goes to the
         // clipboard.
         r.synth->type_error = "the window did not confirm";
         r.synth->typed_before_error = 2;
       },
       "Streaming injection error: Typing failed: the window did not confirm",
       {"trusted?", "lookup 42", "activate", "type he", "give back", "clipboard llo"}},
      {"captured app has quit: the text goes to the clipboard, not to the focus",
       [](Rig& r) { r.focus->apps.clear(); },
       "",
       {"trusted?", "lookup 42", "clipboard hello"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setup(r);
    testing::LogCapture logs;
    type_text(r.ports, r.cell, "hello");
    EXPECT_EQ(r.journal, c.calls);
    auto errors = logs.messages("zemti_lib::hotkey");
    // Exactly one message under the hotkey target on failure, none otherwise.
    EXPECT_EQ(errors, c.logged.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.logged});
    if (!c.logged.empty()) {
      EXPECT_TRUE(logs.contains(Level::Error, c.logged));
    }
  }
}

// The pieces of one dictation land in the captured window, or, from the first
// piece whose restore fails on, nowhere but on the clipboard, at the end, in
// one write, with one message.
TEST(DictationTyping, PiecesNeverSplitBetweenWindows) {
  struct Case {
    const char* name;
    // Index of the first piece whose restore fails; -1 means none fails.
    int fail_from;  // the piece whose restore fails first (-1: none)
    bool process_gone;
    Journal calls;
    std::optional<std::string> problem;
  };
  const std::vector<Case> cases = {
      {"all restored",
       -1,
       false,
       {"lookup 42", "activate", "type Hello ", "lookup 42", "activate", "type world.", "lookup 42", "activate",
        "type  ", "give back"},
       std::nullopt},
      {"first restore runs out", 0, false, {"lookup 42", "activate", "clipboard Hello world. "}, kLost},
      {"process gone at once", 0, true, {"lookup 42", "clipboard Hello world. "}, kLost},
      {"lost after a piece was typed",
       1,
       false,
       {"lookup 42", "activate", "type Hello ", "lookup 42", "activate", "give back", "clipboard world. "},
       kRestLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    testing::LogCapture logs;
    DictationTyping typing(r.ports, r.cell.read());
    const std::vector<std::string> pieces = {"Hello ", "world.", " "};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (static_cast<int>(i) == c.fail_from) {
        if (c.process_gone) {
          r.focus->apps.clear();
        } else {
          r.focus->apps[42].activates = false;
        }
      }
      // A window that could be brought back again later gets nothing more.
      if (static_cast<int>(i) == c.fail_from + 1) r.focus->apps[42] = FakeApp{};
      typing.type(pieces[i]);
    }
    // Permission checks are dropped from the journal so the cases compare only focus, typing and
    // clipboard steps.
    std::erase(r.journal, "trusted?");
    EXPECT_EQ(typing.finish(), c.problem);
    EXPECT_EQ(r.journal, c.calls);
    if (c.problem) {
      // The logged count is the byte size of what ended up on the clipboard, the single format
      // that text_content writes.
      EXPECT_TRUE(logs.contains(Level::Warn, "Put " + std::to_string(r.clip->content.formats[0].data.size()) +
                                                 " chars on the clipboard instead of typing them: the window it was "
                                                 "dictated into could not be brought back"));
    }
    // The problem text is handed out by the first finish only.
    EXPECT_EQ(typing.finish(), std::nullopt) << "reported once";
  }
}

TEST(DictationTyping, WaitsForTheHotkeyKeysToComeUp) {
  // The keys' side answers whether they came up within the bound it was given.
  struct Keys final : HotkeyKeys {
    Journal& j;
    bool comes_up;
    Keys(Journal& j, bool up) : j(j), comes_up(up) {}
    bool wait_released(std::chrono::milliseconds bound) override {
      // Journals the bound it was given, so the test can check that hotkey_release_wait reaches
      // the keys port.
      j.push_back("wait " + std::to_string(bound.count()));
      return comes_up;
    }
  };
  for (bool up : {true, false}) {
    SCOPED_TRACE(up);
    Rig r;
    r.ports.hotkey_keys = std::make_shared<Keys>(r.journal, up);
    // 200 ms shows up as "wait 200" before each piece's focus lookup.
    r.ports.hotkey_release_wait = 200ms;
    testing::LogCapture logs;
    DictationTyping typing(r.ports, r.cell.read());
    typing.type("Hi");
    typing.type(" ");
    std::erase(r.journal, "trusted?");
    if (up) {
      EXPECT_EQ(r.journal, (Journal{"wait 200", "lookup 42", "activate", "type Hi", "wait 200", "lookup 42", "activate",
                                    "type  "}));
      EXPECT_EQ(typing.finish(), std::nullopt);
    } else {
      // Dropping the waits leaves only the clipboard write: keys still held down stop both the
      // focus restore and the typing, for every piece.
      std::erase(r.journal, "wait 200");
      EXPECT_EQ(typing.finish(), kHeld);
      EXPECT_EQ(r.journal, (Journal{"clipboard Hi "})) << "nothing typed, not even the space";
      EXPECT_TRUE(logs.contains(Level::Warn, "Typing held back: the hotkey's keys were still held down"));
    }
  }
}

// From the first piece that fails to type, nothing more of the dictation is
// typed: what was not typed goes to the clipboard once, with one message.
TEST(DictationTyping, AFailedPieceSendsEverythingNotTypedToTheClipboard) {
  Rig r;
  testing::LogCapture logs;
  DictationTyping typing(r.ports, r.cell.read());
  typing.type("PIECE-ONE ");
  r.synth->type_error = "the window did not confirm";
  // Of "two three", 3 bytes are typed ("two"), so " three" is what remains of that piece.
  r.synth->typed_before_error = 3;
  typing.type("two three");
  // Clearing the error does not resume typing. " four" is neither looked up nor typed and joins
  // the clipboard text, giving " three four".
  r.synth->type_error.reset();
  typing.type(" four");
  std::erase(r.journal, "trusted?");
  EXPECT_EQ(typing.finish(),
            "The rest of the dictated text is on the clipboard because typing it into the window failed.");
  EXPECT_EQ(r.journal, (Journal{"lookup 42", "activate", "type PIECE-ONE ", "lookup 42", "activate", "type two",
                                "give back", "clipboard  three four"}));
  EXPECT_EQ(logs.messages("zemti_lib::hotkey"),
            std::vector<std::string>{"Streaming injection error: Typing failed: the window did not confirm"});
  EXPECT_EQ(typing.finish(), std::nullopt) << "reported once";
}

// Each piece is typed only while the keys reach the captured application:
// once the focus has moved away, the rest goes to the clipboard. With nothing
// captured, the keys go wherever the focus is.
TEST(DictationTyping, TypesOnlyWhileTheKeysReachTheCapturedApplication) {
  Rig r;
  r.synth->asks_guard = true;
  testing::LogCapture logs;
  DictationTyping typing(r.ports, r.cell.read());
  typing.type("PIECE-ONE ");
  // Pid 42 stops receiving keys after the first piece, so the guard refuses the second one.
  r.focus->apps[42].gets_keys = false;
  typing.type("two");
  std::erase(r.journal, "trusted?");
  EXPECT_EQ(typing.finish(),
            "The rest of the dictated text is on the clipboard because typing it into the window failed.");
  // The guard performs its own lookup and asks "gets keys?" after each restore, right before the
  // piece is typed. A refusal types nothing, so the whole "two" goes to the clipboard.
  EXPECT_EQ(r.journal, (Journal{"lookup 42", "activate", "lookup 42", "gets keys?", "type PIECE-ONE ", "lookup 42",
                                "activate", "lookup 42", "gets keys?", "give back", "clipboard two"}));
  EXPECT_EQ(logs.messages("zemti_lib::hotkey"),
            std::vector<std::string>{"Streaming injection error: Typing failed: the focus moved away"});

  Rig uncaptured;
  uncaptured.synth->asks_guard = true;
  // With no snapshot, no guard is installed and no lookup happens; the keys go to whatever has the
  // focus.
  DictationTyping anywhere(uncaptured.ports, std::nullopt);
  anywhere.type("hello");
  EXPECT_FALSE(uncaptured.synth->guarded);
  EXPECT_EQ(anywhere.finish(), std::nullopt);
  std::erase(uncaptured.journal, "trusted?");
  EXPECT_EQ(uncaptured.journal, (Journal{"type hello", "give back"}));
}

// Typings and pastes run one at a time on the injection thread: two pastes
// asked for at once each run whole, restore included, before the next.
TEST(Injector, PastesAskedForAtOnceRunOneAfterTheOther) {
  Journal journal;
  // Clipboard whose reads and writes are serialised by one mutex, and whose hand-out waits succeed
  // at once, so only the order of jobs decides the journal.
  struct LockedClipboard final : Clipboard {
    std::mutex mu;
    Journal& j;
    // "mine" is the user's copy that each paste must put back before the next paste writes.
    ClipboardContent content{{{"text/plain", "mine"}}};
    explicit LockedClipboard(Journal& j) : j(j) {}
    Status open() override { return {}; }
    Result<ClipboardContent> read() override {
      std::lock_guard lock(mu);
      return content;
    }
    Status write_text(std::string_view text) override {
      std::lock_guard lock(mu);
      j.push_back("clipboard " + std::string(text));
      content = {{{"text/plain", std::string(text)}}};
      return {};
    }
    Status write(const ClipboardContent& c) override {
      std::lock_guard lock(mu);
      j.push_back("restore " + c.formats.at(0).data);
      content = c;
      return {};
    }
    Status clear() override { return {}; }
    std::uint64_t hand_outs() override { return 0; }
    bool wait_handed_out(std::uint64_t, std::chrono::milliseconds) override { return true; }
    bool wait_quiet(std::chrono::milliseconds, std::chrono::steady_clock::time_point) override { return true; }
    bool holds_written_text() override { return true; }
  };
  InjectionPorts ports{std::make_shared<FakeAccessibility>(journal), std::make_shared<FakeFocus>(journal),
                       std::make_shared<FakeSynth>(journal), std::make_shared<LockedClipboard>(journal), nullptr};
  std::promise<InjectionReport> first, second;
  {
    Injector injector(ports);
    injector.paste_later("first", [&](InjectionReport r) { first.set_value(r); });
    injector.paste_later("second", [&](InjectionReport r) { second.set_value(r); });
  }
  EXPECT_TRUE(first.get_future().get().success);
  EXPECT_TRUE(second.get_future().get().success);
  std::erase(journal, "trusted?");
  // The journal shows no focus lookup. Each paste writes its text plus a space, sends the chord
  // and restores "mine", and the second paste starts only after the first has restored.
  const Journal one = {"mod down", "v down", "v up", "mod up"};
  Journal expected = {"clipboard first "};
  expected.insert(expected.end(), one.begin(), one.end());
  expected.push_back("restore mine");
  expected.push_back("clipboard second ");
  expected.insert(expected.end(), one.begin(), one.end());
  expected.push_back("restore mine");
  EXPECT_EQ(journal, expected);
}

// A job that throws answers its caller with the exception, and the thread
// goes on; a paste's answer that calls back into the injector runs in place.
TEST(Injector, EveryJobAnswersItsCaller) {
  Rig r;
  Injector injector(r.ports);
  // The session is opened before the failing paste, so its type call below goes into this same
  // injector.
  auto session = injector.begin_dictation();
  // The exception is raised in the middle of the paste chord, at the V press.
  r.synth->on_paste = [] { throw std::runtime_error("the target broke"); };
  std::promise<InjectionReport> answered;
  injector.paste_later("x", [&](InjectionReport rep) {
    // Runs on the injector's thread. The ten-second wait below catches a hang if this call waited
    // on the thread's own queue.
    session->type("after");  // back into the injector from its own thread
    answered.set_value(rep);
  });
  auto got = answered.get_future();
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(got.get().success);
  // "type after" in the journal shows that the nested typing really ran.
  EXPECT_NE(std::find(r.journal.begin(), r.journal.end(), "type after"), r.journal.end());

  struct Broken final : AccessibilityProbe {
    bool is_trusted() override { throw std::runtime_error("desktop gone"); }
  };
  r.ports.accessibility = std::make_shared<Broken>();
  Injector broken(r.ports);
  auto typing = broken.begin_dictation();
  // The exception raised on the injector thread comes back out of the caller's type.
  EXPECT_THROW(typing->type("y"), std::runtime_error);
  EXPECT_THROW(typing->type("z"), std::runtime_error) << "the thread still serves";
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
    // Order of a paste: permission check, clipboard write, focus restore, chord, wait for the
    // hand-out, wait for quiet. The final restore write is not journaled by this fake.
    EXPECT_EQ(r.journal, (Journal{"trusted?", "clipboard " + c.pasted, "lookup 42", "activate", "mod down", "v down",
                                  "v up", "mod up", "handed out", "quiet"}));
    EXPECT_TRUE(logs.contains(Level::Info, "Injected " + std::to_string(c.chars) + " chars via clipboard paste"));
    EXPECT_TRUE(logs.contains(Level::Debug, "Paste keystroke sent"));
    EXPECT_EQ(r.clip->content, FakeClipboard::text_content("mine")) << "restored before the paste returns";
  }
}

TEST(PasteViaClipboard, WhiteSpaceOnlyIsRefusedWithoutTouchingAnything) {
  Rig r;
  testing::LogCapture logs;
  r.clip->content = FakeClipboard::text_content("mine");
  // Tab and the em space U+2003 count as white space too, and the refusal comes before the
  // permission check, the clipboard or the focus.
  EXPECT_EQ(r.paste(" \t\u2003\n"), (InjectionReport{false, InjectionMethod::ClipboardPaste, 0, "Empty text"}));
  EXPECT_TRUE(r.journal.empty());
  EXPECT_TRUE(logs.records().empty());
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("mine"));
}

TEST(PasteViaClipboard, FailuresAnswerOneTextAndLogTheCause) {
  // The modifier named in the chord errors depends on the platform, and the accessibility text is
  // what tells the two apart here.
  const std::string modifier = accessibility_missing_text().starts_with("macOS") ? "Command" : "Control";
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string cause;
    Journal calls;
    std::string clipboard_after;
  };
  // The first three cases stop before anything is written, so "mine" survives. From the focus
  // restore on, "hi " is already on the clipboard and is not restored after a failure.
  const std::vector<Case> cases = {
      {"no permission",
       [](Rig& r) { r.access->trusted = false; },
       std::string(accessibility_missing_text()),
       {"trusted?"},
       "mine"},
      {"clipboard unreachable",
       [](Rig& r) { r.clip->open_error = "no GUI"; },
       "Clipboard init: no GUI",
       {"trusted?"},
       "mine"},
      {"write fails",
       [](Rig& r) { r.clip->write_error = "refused"; },
       "Clipboard write: refused",
       {"trusted?"},
       "mine"},
      {"window not brought back: no chord",
       [](Rig& r) { r.focus->apps[42].activates = false; },
       "Focus restore: the captured window could not be brought back",
       {"trusted?", "clipboard hi ", "lookup 42", "activate"},
       "hi "},
      {"synthesizer cannot start",
       [](Rig& r) { r.synth->create_error = "no XTEST"; },
       "Paste keystroke: Keystroke synthesizer start-up failed: no XTEST",
       {"trusted?", "clipboard hi ", "lookup 42", "activate"},
       "hi "},
      {"modifier press fails",
       [](Rig& r) { r.synth->fail_event = 0; },
       "Paste keystroke: " + modifier + " press: event refused",
       {"trusted?", "clipboard hi ", "lookup 42", "activate"},
       "hi "},
      {"V press fails: no releases follow",
       [](Rig& r) { r.synth->fail_event = 1; },
       "Paste keystroke: V press: event refused",
       {"trusted?", "clipboard hi ", "lookup 42", "activate", "mod down"},
       "hi "},
      {"modifier release fails",
       [](Rig& r) { r.synth->fail_event = 3; },
       "Paste keystroke: " + modifier + " release: event refused",
       {"trusted?", "clipboard hi ", "lookup 42", "activate", "mod down", "v down", "v up"},
       "hi "},
      {"the target never fetches the text: it stays on the clipboard",
       [](Rig& r) { r.clip->fetches = 0; },
       "Paste: the window did not fetch the text from the clipboard within 2 s; the clipboard keeps it",
       {"trusted?", "clipboard hi ", "lookup 42", "activate", "mod down", "v down", "v up", "mod up"},
       "hi "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.clip->content = FakeClipboard::text_content("mine");
    c.setup(r);
    testing::LogCapture logs("warn");
    EXPECT_EQ(r.paste("hi"),
              (InjectionReport{false, InjectionMethod::ClipboardPaste, 0, std::string(paste_failed_text())}));
    EXPECT_EQ(r.journal, c.calls);
    // Exactly one message under the inject target: the cause, prefixed with "Clipboard paste
    // failed: ".
    EXPECT_EQ(logs.messages("zemti_lib::injection::inject"),
              std::vector<std::string>{"Clipboard paste failed: " + c.cause});
    EXPECT_TRUE(logs.contains(Level::Warn, "Clipboard paste failed: " + c.cause));
    EXPECT_EQ(r.clip->content, FakeClipboard::text_content(c.clipboard_after)) << "nothing restored after a failure";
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
    EXPECT_EQ(r.clip->content, c.after);
  }
}

// Another application took the clipboard while the target read it: the
// user's new copy wins, nothing is put back, and the answer says that the
// text may not have arrived (a browser drops such a paste).
TEST(PasteViaClipboard, AClipboardTakenMeanwhileIsLeftToItsNewOwner) {
  Rig r;
  r.clip->content = FakeClipboard::text_content("mine");
  // The paste chord replaces the content and holds_written_text then answers false, so the restore
  // is skipped.
  r.clip->taken_meanwhile = true;
  testing::LogCapture logs("warn");
  const InjectionReport report = r.paste("dictated");
  EXPECT_FALSE(report.success);
  // The caller gets a softer text than the log, which names the cause.
  EXPECT_EQ(report.error, "The paste may not have arrived: another application took the clipboard while the window "
                          "was still reading it");
  EXPECT_TRUE(logs.contains(Level::Warn, "Clipboard paste failed: Paste: another application took the clipboard "
                                         "before the window had finished reading it"));
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("copied elsewhere"));
}

// A clipboard whose content could not be read (its owner slow, the GUI
// thread busy) could not be put back after the paste: the paste stops before
// it writes anything, the user's copy stays, and the answer says why.
TEST(PasteViaClipboard, UnreadableClipboardStopsThePasteAndKeepsTheUsersCopy) {
  Rig r;
  r.clip->content = FakeClipboard::text_content("mine");
  r.clip->read_error = "the clipboard's owner did not tell its formats within 1 s";
  testing::LogCapture logs("warn");
  const InjectionReport report = r.paste("dictated");
  EXPECT_EQ(report, (InjectionReport{false, InjectionMethod::ClipboardPaste, 0,
                                     std::string(clipboard_unreadable_text())}));
  EXPECT_EQ(report.error, "The paste was stopped: what the clipboard holds could not be read to be put back "
                          "afterwards, so the clipboard was left as it was");
  // Only the permission check ran: the failed read comes before the clipboard write, the focus
  // restore and the chord.
  EXPECT_EQ(r.journal, (Journal{"trusted?"}));
  EXPECT_TRUE(logs.contains(Level::Warn, "Clipboard paste failed: Clipboard read: the clipboard's owner did not "
                                         "tell its formats within 1 s"));
  EXPECT_EQ(r.clip->content, FakeClipboard::text_content("mine"));
}

TEST(PasteViaClipboard, RestoreTroubleIsAWarning) {
  for (bool open_fails : {true, false}) {
    Rig r;
    r.clip->content = FakeClipboard::text_content("mine");
    testing::LogCapture logs;
    if (open_fails) {
      // The first open, for the paste, succeeds and uses up the count, so the second open, for the
      // restore, fails.
      r.clip->opens_that_work = 1;  // the paste's own open works, the restore's does not
      r.clip->open_error = "gone";
    } else {
      // write_text still succeeds, so the paste goes through and only the restore write fails.
      r.clip->restore_error = "gone";
    }
    // Trouble while restoring does not turn a delivered paste into a failure; it is only logged as
    // a warning.
    ASSERT_TRUE(r.paste("x").success);
    EXPECT_TRUE(logs.contains(
        Level::Warn, open_fails ? "Could not init clipboard for restore: gone" : "Could not restore clipboard: gone"));
  }
}

TEST(InjectionMethodText, DisplayForms) {
  EXPECT_EQ(display(InjectionMethod::ClipboardPaste), "ClipboardPaste");
  EXPECT_EQ(display(InjectionMethod::Typing), "Typing");
}

#ifndef __APPLE__
// On other platforms the failure text says that typing the text instead is turned off, so no
// fallback follows a failed paste.
TEST(PasteViaClipboard, FailureTextNamesThisPlatform) {
  EXPECT_EQ(paste_failed_text(),
            "Clipboard paste failed; typing the text instead is turned off on this computer to avoid unsafe "
            "keyboard-layout changes");
}
#endif

}  // namespace
}  // namespace zemti
