// Focus, typing and the clipboard paste against a real X server with a window
// manager, delivering into receiver windows that record what they get.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWindow>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <poll.h>

#include "common/text.hpp"
#include "dictation/shortcuts.hpp"
#include "injection/inject.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"
#include "platform/linux/x11/x11_shortcut_service.hpp"
#include "platform/linux/x11/x11_spare_keys.hpp"
#include "support/keyboard_state.hpp"
#include "support/paste_at_once.hpp"
#include "support/private_display.hpp"
#include "support/qt_gui_main.hpp"
#include "support/test_support.hpp"
#include "support/x11_receiver_client.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using testing::ReceiverWindow;

class X11Injection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    auto c = std::make_shared<x11::Connection>();
    ports.accessibility = x11::make_accessibility_probe(c);
    ports.focus = x11::make_focus_service(c);
    typer = x11::make_keystroke_synth(c);
    ports.keystrokes = typer;
    ports.clipboard = qt::make_clipboard();
  }

  // Starts a receiver and makes it the active window.
  std::unique_ptr<ReceiverWindow> focused_receiver(const std::string& title) {
    auto r = std::make_unique<ReceiverWindow>(title);
    EXPECT_TRUE(r->started());
    EXPECT_TRUE(r->activate());
    return r;
  }

  // Waits until the clipboard offers `expected` in `target`.
  ::testing::AssertionResult clipboard_becomes(ReceiverWindow& r, const std::string& target,
                                               const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::optional<std::string> got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = r.fetch(target);
      if (got == expected) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(20ms);
    }
    return ::testing::AssertionFailure() << "the clipboard offers " << (got ? "\"" + *got + "\"" : "nothing") << " in "
                                         << target << " instead of \"" << expected << "\"";
  }

  // A user who copied something elsewhere and then clicks in this program's
  // window (see testing::click_own_window).
  void user_clicks_our_window() { ASSERT_TRUE(testing::click_own_window()); }

  // Types `a` and then `b` with one synthesizer, `rounds` times, right one
  // after the other; how many rounds arrived exactly.
  int type_pairs(ReceiverWindow& r, const std::string& a, const std::string& b, int rounds) {
    std::string expected;
    int exact = 0;
    for (int round = 0; round < rounds; ++round) {
      auto keys = ports.keystrokes->create();
      EXPECT_TRUE(keys.ok()) << keys.error();
      if (!keys.ok()) break;
      EXPECT_TRUE(keys.value()->type_text(a).ok());
      EXPECT_TRUE(keys.value()->type_text(b).ok());
      expected += a + b;
      if (r.wait_for(expected, 30s)) {
        ++exact;
      } else {
        expected = r.received();  // go on from what arrived
      }
    }
    return exact;
  }

  void paste_restores(const std::string& target, const std::string& before);

  InjectionPorts ports;
  std::shared_ptr<x11::X11KeystrokeSynth> typer;
  FocusCell focus;
};

using testing::keymap_now;

// The key codes a keymap (keymap_now) leaves empty.
std::set<unsigned> empty_codes(const std::vector<unsigned long>& map) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  XCloseDisplay(d);
  const int per = static_cast<int>(map.size()) / (max - min + 1);
  std::set<unsigned> empty;
  for (int code = 0; code <= max - min; ++code) {
    if (std::all_of(map.begin() + code * per, map.begin() + (code + 1) * per, [](KeySym s) { return s == NoSymbol; }))
      empty.insert(static_cast<unsigned>(code + min));
  }
  return empty;
}

// Key codes the keymap leaves empty.
std::size_t spare_codes() { return empty_codes(keymap_now()).size(); }

// The key codes the server repeats when held (the core keyboard's per-key
// repeat).
std::set<unsigned> repeating_codes() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  XCloseDisplay(d);
  std::set<unsigned> out;
  for (unsigned code = 0; code < 256; ++code)
    if (state.auto_repeats[code / 8] & (1u << (code % 8))) out.insert(code);
  return out;
}

// Turns the repeat of one key code on or off, as `xset r` does.
void set_repeat(unsigned code, bool on) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XKeyboardControl control{};
  control.key = static_cast<int>(code);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
  XSync(d, False);
  XCloseDisplay(d);
}

// Turns the repeat of one key code off for as long as it lives, as a user
// may have, so that a failed assertion leaves no code without repeat.
struct RepeatOff {
  explicit RepeatOff(unsigned c) : code(c) { set_repeat(code, false); }
  ~RepeatOff() { set_repeat(code, true); }
  RepeatOff(const RepeatOff&) = delete;
  RepeatOff& operator=(const RepeatOff&) = delete;
  unsigned code;
};

// Of the codes empty in `before`, those bound now.
std::set<unsigned> bound_since(const std::vector<unsigned long>& before) {
  const std::set<unsigned> empty_now = empty_codes(keymap_now());
  std::set<unsigned> out;
  for (unsigned code : empty_codes(before))
    if (!empty_now.count(code)) out.insert(code);
  return out;
}

// Distinct characters of a text that a US layout has no key for.
std::size_t outside_ascii(const std::string& text) {
  std::set<char32_t> seen;
  for (std::size_t pos = 0; pos < text.size();) {
    auto [cp, len] = text::decode_utf8(text, pos);
    pos += len;
    if (cp > 0x7e) seen.insert(cp);
  }
  return seen.size();
}

using testing::cjk;

TEST_F(X11Injection, TypedTextArrivesExactly) {
  auto r = focused_receiver("typing");
  capture_focus(*ports.focus, focus);
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "Zeile " + std::to_string(i) + ": Grüße — 你好 ✓ ÀÉÎÕÜ ½ €!\n";
  const std::vector<std::string> pieces = {
      "hello world",
      // Characters outside the keymap that first come after a flush of the
      // keys before them (é, ½, €), and more of them than there are spare key
      // codes (the Greek and Cyrillic letters: typed in chunks).
      "Grüße — 你好 ✓ Ça va? Straße, naïve café, 1½ € ",
      "αβγδεζηθικλμνξοπρστυφχψω АБВГДЕЖЗИЙКЛ",
      " ",
      "Line one\nLine two\tTabbed",
      "MiXeD !@#$%^&*()_+{}|:\"<>?~`-=[]\\;',./",
      long_text,
  };
  std::string expected;
  for (const auto& piece : pieces) {
    testing::LogCapture logs("warn");
    type_text(ports, focus, piece);
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
    expected += piece;
    ASSERT_TRUE(r->wait_for(expected));
  }
}

// Another client changes the keyboard mapping between two pieces of text (as
// a layout switch does): the typer follows it.
TEST_F(X11Injection, KeymapChangedByAnotherClientIsFollowed) {
  auto r = focused_receiver("keymap change");
  capture_focus(*ports.focus, focus);
  type_text(ports, focus, "qö");
  ASSERT_TRUE(r->wait_for("qö"));

  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const KeyCode code = XKeysymToKeycode(other, XK_q);
  int per = 0;
  KeySym* row = XGetKeyboardMapping(other, code, 1, &per);
  ASSERT_NE(row, nullptr);
  std::vector<KeySym> saved(row, row + per);
  XFree(row);
  std::vector<KeySym> swapped(saved.size(), NoSymbol);
  swapped[0] = XK_odiaeresis;
  if (swapped.size() > 1) swapped[1] = XK_Odiaeresis;
  auto remap = [&](std::vector<KeySym>& syms) {
    XChangeKeyboardMapping(other, code, per, syms.data(), 1);
    XSync(other, False);
  };
  remap(swapped);  // ö where q was, and no q on the keyboard
  type_text(ports, focus, "qö");
  const bool followed = static_cast<bool>(r->wait_for("qöqö"));
  remap(saved);
  XCloseDisplay(other);
  EXPECT_TRUE(followed) << r->received();
  type_text(ports, focus, "qö");
  EXPECT_TRUE(r->wait_for("qöqöqö"));
}

TEST_F(X11Injection, FocusCapturedOnOneWindowReturnsThereAfterAnotherTookIt) {
  auto a = focused_receiver("window A");
  capture_focus(*ports.focus, focus);
  EXPECT_EQ(focus.read(), (FocusSnapshot{a->pid(), "ZemtiReceiver"}));

  auto b = focused_receiver("window B");
  ASSERT_EQ(testing::active_window(), b->window());
  type_text(ports, focus, "for A");
  EXPECT_EQ(testing::active_window(), a->window());
  EXPECT_TRUE(a->wait_for("for A"));

  // Minimised meanwhile: shown again and focused.
  ASSERT_TRUE(b->activate());
  ASSERT_EQ(std::system(("timeout 10 xdotool windowminimize --sync " + std::to_string(a->window())).c_str()), 0);
  restore_focus(*ports.focus, focus);
  EXPECT_EQ(testing::active_window(), a->window());
  type_text(ports, focus, " again");
  EXPECT_TRUE(a->wait_for("for A again"));
  EXPECT_EQ(b->received(), "");
}

// The captured window is gone: nothing is typed into the window that has the
// focus now; the text goes to the clipboard.
TEST_F(X11Injection, VanishedApplicationGetsNothingTypedElsewhere) {
  user_clicks_our_window();
  for (bool kill_process : {true, false}) {
    SCOPED_TRACE(kill_process ? "process ended" : "window destroyed, process alive");
    auto a = focused_receiver("window A");
    capture_focus(*ports.focus, focus);
    const pid_t pid = a->pid();
    auto b = focused_receiver("window B");
    if (kill_process) {
      a->kill();
    } else {
      ASSERT_TRUE(a->destroy_window());
    }
    testing::LogCapture logs;
    const std::string text = kill_process ? "not for B" : "still not for B";
    type_text(ports, focus, text);
    EXPECT_TRUE(logs.contains(
        log::Level::Warn, "Focus restore failed: no running app for pid=" + std::to_string(pid) + " (ZemtiReceiver)"));
    EXPECT_EQ(focus.read(), (FocusSnapshot{pid, "ZemtiReceiver"})) << "the snapshot stays";
    EXPECT_TRUE(clipboard_becomes(*b, "UTF8_STRING", text));
    EXPECT_EQ(b->received(), "");
  }
}

// The window manager stalls while the captured window is in the background:
// the restore gives up after its bound, and no piece of the dictation reaches
// any window; all of it is on the clipboard.
TEST_F(X11Injection, StalledWindowManagerSplitsNothing) {
  user_clicks_our_window();
  auto a = focused_receiver("window A");
  capture_focus(*ports.focus, focus);
  auto b = focused_receiver("window B");
  std::optional<std::string> problem;
  {
    testing::WindowManagerStall stall;
    if (!stall.stopped()) GTEST_SKIP() << "needs ZEMTI_WM_PID from the services script";
    DictationTyping typing(ports, focus.read());
    for (const char* piece : {"Hello ", "from the test.", " "}) typing.type(piece);
    problem = typing.finish();
  }
  EXPECT_EQ(problem,
            "The dictated text is on the clipboard because the window it was dictated into could not be "
            "brought back.");
  EXPECT_TRUE(clipboard_becomes(*b, "UTF8_STRING", "Hello from the test. "));
  std::this_thread::sleep_for(300ms);  // the window manager acts on what it was sent meanwhile
  EXPECT_EQ(a->received(), "");
  EXPECT_EQ(b->received(), "");
}

// The keyboard focus leaves the captured window for no window, or for the
// pointer (PointerRoot), while the window manager is stalled and still names
// the captured window active: keys go only where they reach the captured
// window (the pointer over it); otherwise nothing is typed anywhere and the
// whole dictation is on the clipboard, with one message.
TEST_F(X11Injection, KeysGoOnlyWhereTheInputFocusReachesTheCapturedWindow) {
  struct Case {
    const char* name;
    Window focus;
    bool pointer_over_a;
    bool typed;
  };
  const Case cases[] = {
      {"focus on no window", None, true, false},
      {"focus following the pointer, over another window", PointerRoot, false, false},
      {"focus following the pointer, over the captured window", PointerRoot, true, true},
  };
  user_clicks_our_window();
  auto b = focused_receiver("window B");
  auto a = focused_receiver("window A");
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  std::string typed_into_a;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(a->activate());
    capture_focus(*ports.focus, focus);
    const std::string text = std::string("Grüße from ") + c.name + ". ";
    std::optional<std::string> problem;
    {
      testing::WindowManagerStall stall;
      if (!stall.stopped()) GTEST_SKIP() << "needs ZEMTI_WM_PID from the services script";
      // Another program moves the focus; the stalled window manager does not
      // see to it, and _NET_ACTIVE_WINDOW keeps naming A.
      XWarpPointer(other, None, c.pointer_over_a ? a->window() : b->window(), 0, 0, 0, 0, 100, 60);
      XSetInputFocus(other, c.focus, RevertToNone, CurrentTime);
      XSync(other, False);
      ASSERT_EQ(testing::active_window(), a->window());
      DictationTyping typing(ports, focus.read());
      typing.type(text);
      typing.type("End.");
      problem = typing.finish();
    }
    if (c.typed) {
      EXPECT_EQ(problem, std::nullopt);
      typed_into_a += text + "End.";
      EXPECT_TRUE(a->wait_for(typed_into_a));
    } else {
      EXPECT_EQ(problem,
                "The dictated text is on the clipboard because the window it was dictated into could not be "
                "brought back.");
      // Each receiver answers the clipboard only after the events before it.
      EXPECT_TRUE(clipboard_becomes(*a, "UTF8_STRING", text + "End."));
      EXPECT_TRUE(clipboard_becomes(*b, "UTF8_STRING", text + "End."));
      EXPECT_EQ(a->received(), typed_into_a);
    }
    EXPECT_EQ(b->received(), "");
  }
  XCloseDisplay(other);
}

// The focus moves to another window while a piece waits to be typed (the
// captured window has not yet answered for the keys bound for it): no key of
// it reaches the other window; the piece and the rest of the dictation are
// on the clipboard.
TEST_F(X11Injection, AFocusThatMovesAwayStopsTheTyping) {
  user_clicks_our_window();
  const auto before = keymap_now();
  auto b = focused_receiver("window B");
  auto a = std::make_unique<ReceiverWindow>("window A", testing::ReceiverOptions{true, 0us});
  ASSERT_TRUE(a->started());
  ASSERT_TRUE(a->activate());
  capture_focus(*ports.focus, focus);
  testing::LogCapture logs;
  const std::string text = "Grüße — 你好 ✓ ";
  ASSERT_EQ(::kill(a->pid(), SIGSTOP), 0);
  auto typing = std::async(std::launch::async, [&] {
    DictationTyping t(ports, focus.read());
    t.type(text);
    t.type("End.");
    return t.finish();
  });
  // The typer has bound its codes and waits for A's answer to a ping before
  // the first key.
  const bool bound = testing::eventually([&] { return keymap_now() != before; }, 10s, 1ms);
  const bool moved = bound && b->activate();
  ::kill(a->pid(), SIGCONT);
  const auto problem = typing.get();
  ASSERT_TRUE(bound);
  ASSERT_TRUE(moved);
  EXPECT_EQ(problem, "The dictated text is on the clipboard because typing it into the window failed.");
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "Streaming injection error: Typing failed: the keyboard focus moved away from the window"));
  EXPECT_TRUE(clipboard_becomes(*b, "UTF8_STRING", text + "End."));
  EXPECT_EQ(b->received(), "");
  EXPECT_TRUE(clipboard_becomes(*a, "UTF8_STRING", text + "End."));
  EXPECT_EQ(a->received(), "");
  EXPECT_TRUE(testing::keymap_becomes(before));
}

TEST_F(X11Injection, WithoutADisplayThereIsNoPermission) {
  InjectionPorts none = ports;
  auto c = std::make_shared<x11::Connection>(":9999");
  none.accessibility = x11::make_accessibility_probe(c);
  none.keystrokes = x11::make_keystroke_synth(c);
  EXPECT_TRUE(ports.accessibility->is_trusted());
  EXPECT_FALSE(none.accessibility->is_trusted());
  auto created = none.keystrokes->create();
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error(), "cannot open the X display");

  testing::LogCapture logs;
  type_text(none, focus, "x");
  EXPECT_TRUE(logs.contains(log::Level::Error, "Streaming injection error: Permission denied"));
  InjectionReport rep = paste_via_clipboard(none, focus, "x");
  EXPECT_FALSE(rep.success);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Clipboard paste failed: " + std::string(accessibility_missing_text())));
}

// The default hotkey and its override grab the key of ` and ~: those
// characters are typed exactly, through a spare key code, and never count as
// a press; the grab stays on the keyboard's own key, also when the hotkeys
// are registered again while the spare code is bound.
TEST_F(X11Injection, HotkeyCharactersAreTypedAndNoPressIsCounted) {
  auto opened = X11ShortcutService::open();
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto shortcuts = std::move(opened).value();
  std::atomic<int> presses{0};
  auto count = [&](const Shortcut&, ShortcutState state) {
    if (state == ShortcutState::Pressed) ++presses;
  };
  auto register_both = [&] {
    ASSERT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Backquote"), count).ok());
    ASSERT_TRUE(shortcuts->register_shortcut(*parse_accelerator("Shift+Backquote"), count).ok());
  };
  const KeyCode grave = [] {
    Display* d = XOpenDisplay(nullptr);
    const KeyCode code = d ? XKeysymToKeycode(d, XK_grave) : 0;
    if (d) XCloseDisplay(d);
    return code;
  }();
  ASSERT_NE(grave, 0);
  register_both();
  auto r = focused_receiver("hotkey characters");
  capture_focus(*ports.focus, focus);
  const std::string text = "run `ls` in ~/src now";
  type_text(ports, focus, text);
  ASSERT_TRUE(r->wait_for(text));
  (void)shortcuts->unregister_all();
  register_both();
  type_text(ports, focus, " ~`");
  ASSERT_TRUE(r->wait_for(text + " ~`"));
  EXPECT_EQ(presses.load(), 0);

  // The keyboard's own key still gives the hotkey.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  XTestFakeKeyEvent(d, grave, True, CurrentTime);
  XTestFakeKeyEvent(d, grave, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (presses.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(presses.load(), 1);
  EXPECT_EQ(r->received(), text + " ~`");
}

// The keyboard mapping notices another client gets: the codes whose symbols
// each one says were written.
class MapNotices {
 public:
  MapNotices() {
    d_ = XOpenDisplay(nullptr);
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!d_ || !XkbQueryExtension(d_, &opcode, &event_, &error, &major, &minor)) return;
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d_, False);
    ok_ = true;
  }
  ~MapNotices() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return ok_; }
  // The notices sent since the last call (every request made before this
  // call has been answered by then), one set of written codes each.
  std::vector<std::set<int>> take() {
    std::vector<std::set<int>> out;
    XSync(d_, False);
    XEvent ev;
    while (XCheckTypedEvent(d_, event_, &ev)) {
      const auto& n = reinterpret_cast<const XkbMapNotifyEvent&>(ev);
      if (n.xkb_type != XkbMapNotify || !(n.changed & XkbKeySymsMask)) continue;
      // The server tells of a change once for each keyboard device that takes
      // it: one device's notices count.
      if (device_ < 0) device_ = n.device;
      if (n.device != device_) continue;
      std::set<int> codes;
      for (int k = 0; k < n.num_key_syms; ++k) codes.insert(n.first_key_sym + k);
      out.push_back(codes);
    }
    return out;
  }

 private:
  Display* d_ = nullptr;
  int event_ = -1;
  int device_ = -1;
  bool ok_ = false;
};

// The layout's own script is typed with the layout's own keys, also where its
// keysyms are the older ones of that script (Cyrillic, Greek, Latin-2): no
// spare code is bound, so other clients get no keymap notice at all.
TEST_F(X11Injection, TheActiveLayoutsScriptIsTypedWithItsOwnKeys) {
  struct Case {
    const char* layouts;
    std::string text;
  };
  const Case cases[] = {
      {"us,ru", "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖИК В ТУМАНЕ. "},
      {"us,gr", "γεια σου κοσμε, ψυχη και ΦΩΣ. "},
      {"us,cz", "řeší čáry, žije úžasně. "},
  };
  auto r = focused_receiver("own script");
  std::string expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layouts);
    testing::KeyboardState keyboard(c.layouts, 1);
    ASSERT_TRUE(keyboard.ok());
    ASSERT_TRUE(r->activate());
    capture_focus(*ports.focus, focus);
    const auto keymap = keymap_now();
    MapNotices notices;
    ASSERT_TRUE(notices.ok());
    type_text(ports, focus, c.text);
    expected += c.text;
    ASSERT_TRUE(r->wait_for(expected));
    EXPECT_EQ(notices.take().size(), 0u) << "spare codes were bound";
    EXPECT_EQ(keymap_now(), keymap);
    EXPECT_EQ(testing::keyboard_locks().group, 1u);
  }
}

// Binding codes far apart sends other clients the mapping notices of one
// request (window managers grab their keys anew on each), and every key
// between them keeps what it holds, also a change another client made just
// before.
TEST_F(X11Injection, ABindingIsOneRequestAndKeepsTheKeysBetween) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  const auto before = keymap_now();
  const std::size_t per = before.size() / static_cast<std::size_t>(max - min + 1);
  auto first_sym = [&](int code) { return before[static_cast<std::size_t>(code - min) * per]; };
  std::vector<int> empty;
  for (int code = min; code <= max; ++code) {
    const auto at = before.begin() + static_cast<long>(static_cast<std::size_t>(code - min) * per);
    if (std::all_of(at, at + static_cast<long>(per), [](KeySym s) { return s == NoSymbol; })) empty.push_back(code);
  }
  ASSERT_GE(empty.size(), 3u);
  const KeyCode lo = static_cast<KeyCode>(empty.front()), a = static_cast<KeyCode>(empty[empty.size() - 2]),
                b = static_cast<KeyCode>(empty.back());
  int between = lo + 1;
  while (between < a && first_sym(between) == NoSymbol) ++between;
  ASSERT_LT(between, a) << "no key of the layout between the spare codes";
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeySym f19 = XK_F19;
  XChangeKeyboardMapping(other, between, 1, &f19, 1);
  XSync(other, False);
  const auto changed = keymap_now();
  MapNotices notices;
  ASSERT_TRUE(notices.ok());
  // As many notices as for one code (the server may send more than one for
  // a request).
  x11::apply_key_symbols(d, {{lo, XK_eacute}}, true);
  x11::apply_key_symbols(d, {{lo, NoSymbol}}, true);
  XSync(d, False);
  const std::size_t for_one = notices.take().size() / 2;
  ASSERT_GT(for_one, 0u);
  x11::apply_key_symbols(d, {{b, XK_eacute}, {lo, XK_eacute}, {a, 0x1004f60}}, true);
  XSync(d, False);
  EXPECT_EQ(notices.take().size(), for_one);
  const auto bound = keymap_now();
  for (int code = min; code <= max; ++code) {
    const std::size_t at = static_cast<std::size_t>(code - min) * per;
    if (code == lo || code == a || code == b) {
      EXPECT_NE(bound[at], static_cast<KeySym>(NoSymbol)) << "code " << code;
    } else {
      EXPECT_TRUE(std::equal(bound.begin() + static_cast<long>(at), bound.begin() + static_cast<long>(at + per),
                             changed.begin() + static_cast<long>(at)))
          << "code " << code;
    }
  }
  x11::apply_key_symbols(d, {{lo, NoSymbol}, {a, NoSymbol}, {b, NoSymbol}}, true);
  XSync(d, False);
  EXPECT_EQ(notices.take().size(), for_one);
  EXPECT_EQ(keymap_now(), changed);
  const auto row = before.begin() + static_cast<long>(static_cast<std::size_t>(between - min) * per);
  std::vector<KeySym> saved(row, row + static_cast<long>(per));
  XChangeKeyboardMapping(other, between, static_cast<int>(per), saved.data(), 1);
  XSync(other, False);
  XCloseDisplay(other);
  XCloseDisplay(d);
  EXPECT_EQ(keymap_now(), before);
}

// A text with many more distinct characters outside the layout than there
// are spare key codes, into a busy receiver with and without ping answers: it
// goes in chunks and arrives exactly, and the keymap after the dictation is
// the one before it.
TEST_F(X11Injection, TextNeedingMoreCodesThanAreSpareIsTypedInChunks) {
  const std::size_t spare = spare_codes();
  ASSERT_GT(spare, 0u);
  const std::string many = "汉字: " + cjk(3 * spare + 5) + ".";
  const auto before = keymap_now();
  for (const bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "answers pings" : "answers no pings");
    auto r = std::make_unique<ReceiverWindow>("many characters", testing::ReceiverOptions{ping, 300us});
    ASSERT_TRUE(r->started());
    ASSERT_TRUE(r->activate());
    capture_focus(*ports.focus, focus);
    testing::LogCapture logs("warn");
    type_text(ports, focus, many);
    EXPECT_TRUE(r->wait_for(many, 30s));
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
    EXPECT_TRUE(testing::keymap_becomes(before));
  }
}

// Two mixed-script texts that together need more spare key codes than there
// are, typed one right after the other into a busy receiver, 20 times: the
// second needs codes the first used while the receiver has not read its keys
// yet. The typer waits for the receiver's answer to a ping before it binds
// them anew; nothing is lost or changed.
TEST_F(X11Injection, MixedScriptTextsArriveExactlyInABusyReceiver) {
  const std::string a = "Ça va? Grüße, αβγ жук 👍🏽 👨‍👧 你好 ✓ ";
  const std::string b = "Ωμέγα Щит ñandú 世界 ☀ € ½ ";
  const std::size_t spare = spare_codes();
  ASSERT_LE(outside_ascii(a), spare);
  ASSERT_LE(outside_ascii(b), spare);
  ASSERT_GT(outside_ascii(a + b), spare);

  auto r = std::make_unique<ReceiverWindow>("busy receiver", testing::ReceiverOptions{true, 300us});
  ASSERT_TRUE(r->started());
  ASSERT_TRUE(r->activate());
  capture_focus(*ports.focus, focus);
  testing::LogCapture logs("warn");
  EXPECT_EQ(type_pairs(*r, a, b, 20), 20);
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
}

// A receiver that does not answer pings never tells that it has read its
// keys: the codes of the first text keep their meaning until the server
// owes its process nothing and nothing waits unread on its connection (a
// program on this machine) or until
// the settle time has passed (a program shown from elsewhere), and both texts
// arrive exactly, in order.
TEST_F(X11Injection, WithoutPingAnswersCodesAreReboundOnlyOnceTheKeysAreRead) {
  const std::string a = "Ça va? Grüße, αβγ жук 👍🏽 👨‍👧 你好 ✓ ";
  const std::string b = "Ωμέγα Щит ñandú 世界 ☀ € ½ ";
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "a process on this machine" : "a program from elsewhere");
    auto r =
        std::make_unique<ReceiverWindow>("busy receiver without pings", testing::ReceiverOptions{false, 300us, local});
    ASSERT_TRUE(r->started());
    ASSERT_TRUE(r->activate());
    capture_focus(*ports.focus, focus);
    EXPECT_EQ(type_pairs(*r, a, b, 20), 20);
  }
}

// One long text in one chunk (its few characters outside the layout bound
// once) into a receiver without pings that reads keys through an input
// context, as many older Xlib programs do, on this machine or shown from
// elsewhere: every character arrives.
TEST_F(X11Injection, OneLongChunkArrivesExactlyInAnInputContextReader) {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "Grüße — 你好 ✓ Ça va? Straße, naïve café, 1½ € ";
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "a process on this machine" : "a program from elsewhere");
    auto r = std::make_unique<ReceiverWindow>("input context reader", testing::ReceiverOptions{false, 0us, local});
    ASSERT_TRUE(r->started());
    ASSERT_TRUE(r->activate());
    capture_focus(*ports.focus, focus);
    std::string expected;
    for (int round = 0; round < 3; ++round) {
      auto keys = ports.keystrokes->create();
      ASSERT_TRUE(keys.ok()) << keys.error();
      EXPECT_TRUE(keys.value()->type_text(text).ok());
      keys.value()->give_back_keys();
      expected += text;
      EXPECT_TRUE(r->wait_for(expected, 20s)) << "round " << round;
    }
  }
}

// A dictation whose middle piece needs more spare key codes than there are,
// between long typed pieces, into a busy receiver, 20 times, with and without
// ping answers: nothing is lost, changed or out of order, the clipboard is
// left alone, and the keymap is the user's own after each dictation.
TEST_F(X11Injection, LongMixedDictationArrivesExactlyInABusyReceiver) {
  std::string before;
  for (int i = 0; i < 8; ++i) before += "Ça va? αβγ, the quick brown fox jumps over the lazy dog. ";
  const std::string many = "汉字: " + cjk(spare_codes() + 5) + ". ";
  const std::string after = "жук ✓ done ";
  const auto keymap_before = keymap_now();
  for (const bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "answers pings" : "answers no pings");
    auto r = std::make_unique<ReceiverWindow>("busy receiver", testing::ReceiverOptions{ping, 300us});
    ASSERT_TRUE(r->started());
    ASSERT_TRUE(r->activate());
    capture_focus(*ports.focus, focus);
    ASSERT_TRUE(ports.clipboard->write_text("the user's text"));
    std::string expected;
    int exact = 0;
    testing::LogCapture logs("warn");
    for (int round = 0; round < 20; ++round) {
      DictationTyping typing(ports, focus.read());
      for (const std::string& piece : {before, many, after}) typing.type(piece);
      EXPECT_EQ(typing.finish(), std::nullopt);
      EXPECT_TRUE(testing::keymap_becomes(keymap_before));
      expected += before + many + after;
      if (r->wait_for(expected, 10s)) {
        ++exact;
      } else {
        expected = r->received();  // go on from what arrived
      }
    }
    EXPECT_EQ(exact, 20);
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
    EXPECT_TRUE(clipboard_becomes(*r, "UTF8_STRING", "the user's text"));
  }
}

// The keyboard changes between the pieces of a dictation. Another program
// binds an empty code and one of the codes bound for the dictation: the next
// piece takes neither, and the end of the dictation empties neither. The
// layout changes (a second layout, locked): the next piece is typed in it.
TEST_F(X11Injection, KeymapChangesDuringADictationAreFollowed) {
  const std::size_t spare = spare_codes();
  ASSERT_GT(spare, 2u);
  const auto before = keymap_now();
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  int min = 0, max = 0;
  XDisplayKeycodes(other, &min, &max);
  auto first_sym = [&](int code) {
    int n = 0;
    KeySym* row = XGetKeyboardMapping(other, static_cast<KeyCode>(code), 1, &n);
    const KeySym sym = row && n > 0 ? row[0] : NoSymbol;
    if (row) XFree(row);
    return sym;
  };
  auto codes_where = [&](auto pred) {
    std::vector<int> out;
    for (int code = min; code <= max; ++code)
      if (pred(code, first_sym(code))) out.push_back(code);
    return out;
  };
  const std::vector<int> empty_before = codes_where([](int, KeySym s) { return s == NoSymbol; });
  auto bind = [&](int code, KeySym sym) {
    XChangeKeyboardMapping(other, code, 1, &sym, 1);
    XSync(other, False);
  };

  auto r = std::make_unique<ReceiverWindow>("keymap changes", testing::ReceiverOptions{true, 300us});
  ASSERT_TRUE(r->started());
  ASSERT_TRUE(r->activate());
  capture_focus(*ports.focus, focus);
  const std::string all = cjk(3 * spare);
  const std::string one = all.substr(0, 3 * (spare + 5)), two = all.substr(3 * (spare + 5), 3 * (spare + 5));
  {
    DictationTyping typing(ports, focus.read());
    typing.type(one);
    ASSERT_TRUE(r->wait_for(one, 30s));
    const std::vector<int> ours = codes_where([&](int code, KeySym s) {
      return s != NoSymbol && std::count(empty_before.begin(), empty_before.end(), code);
    });
    const std::vector<int> empty = codes_where([](int, KeySym s) { return s == NoSymbol; });
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(empty.empty());
    bind(ours.front(), XK_F20);
    bind(empty.front(), XK_F21);
    typing.type(two);
    EXPECT_EQ(typing.finish(), std::nullopt);
    EXPECT_TRUE(r->wait_for(one + two, 30s));
    EXPECT_EQ(first_sym(ours.front()), static_cast<KeySym>(XK_F20));
    EXPECT_EQ(first_sym(empty.front()), static_cast<KeySym>(XK_F21));
    // Every other code is as before the dictation.
    const auto after = keymap_now();
    ASSERT_EQ(after.size(), before.size());
    const std::size_t per = before.size() / static_cast<std::size_t>(max - min + 1);
    for (int code = min; code <= max; ++code) {
      if (code == ours.front() || code == empty.front()) continue;
      const std::size_t at = static_cast<std::size_t>(code - min) * per;
      EXPECT_TRUE(std::equal(after.begin() + at, after.begin() + at + per, before.begin() + at)) << "code " << code;
    }
  }
  {
    const std::string latin = "Hello, World. Keys [ok]; ", cyrillic = "Привет, мир. Ça va? ";
    testing::KeyboardState keyboard("us", 0);
    DictationTyping typing(ports, focus.read());
    typing.type(latin);
    ASSERT_TRUE(testing::set_layouts("us,ru"));
    testing::lock(1, 0);
    const auto switched = keymap_now();
    typing.type(cyrillic + latin);
    EXPECT_EQ(typing.finish(), std::nullopt);
    EXPECT_TRUE(r->wait_for(one + two + latin + cyrillic + latin, 30s));
    EXPECT_TRUE(testing::keymap_becomes(switched));
    EXPECT_EQ(testing::keyboard_locks().group, 1u);
  }
  XCloseDisplay(other);
}

// Every spare binding is undone when the typer is put back, and typing is
// refused from then on until it is reopened.
TEST_F(X11Injection, RestoringTheKeymapUndoesEverySpareBinding) {
  const auto before = keymap_now();
  auto r = focused_receiver("restore");
  capture_focus(*ports.focus, focus);
  {
    auto keys = ports.keystrokes->create();
    ASSERT_TRUE(keys.ok()) << keys.error();
    ASSERT_TRUE(keys.value()->type_text("Grüße αβγ 你好 `~").ok());  // bound, not given back yet
  }
  ASSERT_TRUE(r->wait_for("Grüße αβγ 你好 `~"));
  EXPECT_NE(keymap_now(), before);
  typer->restore_keymap();
  EXPECT_EQ(keymap_now(), before);
  const auto types_e = [&] {
    auto keys = ports.keystrokes->create();
    return keys.ok() && keys.value()->type_text("é").ok();
  };
  EXPECT_FALSE(types_e());
  typer->reopen();
  EXPECT_TRUE(types_e());
  EXPECT_TRUE(r->wait_for("Grüße αβγ 你好 `~é"));
  ports.keystrokes.reset();
  typer.reset();
  EXPECT_EQ(keymap_now(), before);
}

// The way out does not wait for a typing job that waits for a stalled
// window: the job stops waiting, and the keymap is restored.
TEST_F(X11Injection, RestoringTheKeymapCutsShortAWaitForAStalledWindow) {
  const auto before = keymap_now();
  auto r = std::make_unique<ReceiverWindow>("stalled", testing::ReceiverOptions{true, 0us});
  ASSERT_TRUE(r->started());
  ASSERT_TRUE(r->activate());
  const std::size_t spare = spare_codes();
  const std::string more = cjk(2 * spare);
  auto keys = ports.keystrokes->create();
  ASSERT_TRUE(keys.ok()) << keys.error();
  ASSERT_TRUE(keys.value()->type_text(cjk(spare)).ok());
  ASSERT_EQ(::kill(r->pid(), SIGSTOP), 0);
  auto typing = std::async(std::launch::async, [&] { return keys.value()->type_text(more); });
  std::this_thread::sleep_for(200ms);  // the job is waiting for the ping's answer
  typer->restore_keymap();
  const TypingResult typed = typing.get();
  ::kill(r->pid(), SIGCONT);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error(), "typing has ended: the program is closing");
  EXPECT_EQ(keymap_now(), before);
  typer->reopen();
}

// A window that stops reading in the middle of a dictation: the piece that
// would rebind codes it has not read fails, nothing more of the dictation is
// typed, and everything not typed is on the clipboard, with one message.
TEST_F(X11Injection, AWindowThatStopsReadingGetsNothingMoreOfTheDictation) {
  const std::size_t spare = spare_codes();
  const std::string first = cjk(spare);
  const std::string second = cjk(2 * spare);  // its first half reuses the codes of `first`
  for (const bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "answers pings" : "answers no pings");
    user_clicks_our_window();
    auto r = std::make_unique<ReceiverWindow>("stops reading", testing::ReceiverOptions{ping, 0us});
    ASSERT_TRUE(r->started());
    ASSERT_TRUE(r->activate());
    capture_focus(*ports.focus, focus);
    testing::LogCapture logs;
    DictationTyping typing(ports, focus.read());
    typing.type(first);
    ASSERT_TRUE(r->wait_for(first));
    ASSERT_EQ(::kill(r->pid(), SIGSTOP), 0);
    typing.type(second);
    typing.type(" end");
    const auto problem = typing.finish();
    ::kill(r->pid(), SIGCONT);
    EXPECT_EQ(problem, "The rest of the dictated text is on the clipboard because typing it into the window failed.");
    EXPECT_TRUE(logs.contains(log::Level::Error,
                              "Streaming injection error: Typing failed: the window did not confirm "
                              "that it had read the keys typed before"));
    const std::string typed_of_second = second.substr(0, first.size());
    EXPECT_TRUE(r->wait_for(first + typed_of_second));
    EXPECT_TRUE(clipboard_becomes(*r, "UTF8_STRING", second.substr(first.size()) + " end"));
  }
}

// A window without pings whose thread that reads the display sleeps on a
// pipe while another thread of it waits in poll: the keys it was sent wait
// unread on its connection, so, as for a stopped window, the piece that would
// rebind their codes fails and goes to the clipboard, and once it reads again
// it gets exactly the keys typed before.
TEST_F(X11Injection, AWindowWhoseReaderSleepsElsewhereIsNotTakenForHavingRead) {
  const std::size_t spare = spare_codes();
  const std::string first = cjk(spare);
  const std::string second = cjk(2 * spare);  // its first half reuses the codes of `first`
  user_clicks_our_window();
  auto r =
      std::make_unique<ReceiverWindow>("reader asleep on a pipe", testing::ReceiverOptions{false, 0us, true, true});
  ASSERT_TRUE(r->started());
  ASSERT_TRUE(r->activate());
  capture_focus(*ports.focus, focus);
  DictationTyping typing(ports, focus.read());
  typing.type(first);
  ASSERT_TRUE(r->wait_for(first));
  ASSERT_TRUE(r->stall_reading());
  typing.type(second);
  typing.type(" end");
  const auto problem = typing.finish();
  ASSERT_TRUE(r->resume_reading());
  EXPECT_EQ(problem, "The rest of the dictated text is on the clipboard because typing it into the window failed.");
  EXPECT_TRUE(r->wait_for(first + second.substr(0, first.size())));
  EXPECT_TRUE(clipboard_becomes(*r, "UTF8_STRING", second.substr(first.size()) + " end"));
}

// The end of a dictation does not wait for a window that stopped reading:
// its codes stay bound while it is stopped and are given back once it has
// read them, with or without pings.
TEST_F(X11Injection, CodesAreGivenBackAfterTheDictationOnceAStoppedWindowHasReadThem) {
  const auto before = keymap_now();
  for (const bool ping : {true, false}) {
    SCOPED_TRACE(ping ? "answers pings" : "answers no pings");
    auto r = std::make_unique<ReceiverWindow>("stopped at the end", testing::ReceiverOptions{ping, 0us});
    ASSERT_TRUE(r->started());
    ASSERT_TRUE(r->activate());
    capture_focus(*ports.focus, focus);
    DictationTyping typing(ports, focus.read());
    typing.type("Grüße αβγ 你好");
    ASSERT_TRUE(r->wait_for("Grüße αβγ 你好"));
    ASSERT_EQ(::kill(r->pid(), SIGSTOP), 0);
    const std::string stat = "/proc/" + std::to_string(r->pid()) + "/stat";
    ASSERT_TRUE(
        testing::eventually([&] { return testing::read_text_file(stat).find(") T ") != std::string::npos; }, 10s, 1ms));
    EXPECT_EQ(typing.finish(), std::nullopt);
    EXPECT_NE(keymap_now(), before) << "given back before the window read its keys";
    ::kill(r->pid(), SIGCONT);
    EXPECT_TRUE(testing::keymap_becomes(before));
  }
}

// A code bound for a dictation does not repeat while it is bound (a slowed
// server can handle its press and release further apart than the repeat
// delay, and would repeat it), and gets back the repeat it had, both after
// the dictation and on the way out: on for an empty code as the server
// starts, still off for one whose repeat the user had turned off.
TEST_F(X11Injection, BoundCodesDoNotRepeatAndGetTheirRepeatBack) {
  const auto before = keymap_now();
  const std::set<unsigned> spare = empty_codes(before);
  ASSERT_FALSE(spare.empty());
  const unsigned user_quiet = *spare.begin();  // the first code a binding takes
  const RepeatOff quiet(user_quiet);
  const std::set<unsigned> repeats = repeating_codes();
  auto r = focused_receiver("repeat");
  capture_focus(*ports.focus, focus);
  std::string expected;
  for (const bool way_out : {false, true}) {
    SCOPED_TRACE(way_out ? "the way out" : "the end of the dictation");
    DictationTyping typing(ports, focus.read());
    typing.type("Grüße αβγ 你好");
    expected += "Grüße αβγ 你好";
    ASSERT_TRUE(r->wait_for(expected));
    const std::set<unsigned> bound = bound_since(before);
    EXPECT_GE(bound.size(), 5u);
    EXPECT_TRUE(bound.count(user_quiet));
    const std::set<unsigned> repeating = repeating_codes();
    for (unsigned code : bound) EXPECT_FALSE(repeating.count(code)) << "code " << code << " repeats while bound";
    if (way_out) {
      typer->restore_keymap();
      EXPECT_EQ(keymap_now(), before);
      EXPECT_EQ(repeating_codes(), repeats);
      typer->reopen();
      EXPECT_EQ(typing.finish(), std::nullopt);
    } else {
      EXPECT_EQ(typing.finish(), std::nullopt);
      EXPECT_TRUE(testing::keymap_becomes(before));
      EXPECT_TRUE(testing::eventually([&] { return repeating_codes() == repeats; }, 10s));
    }
  }
}

// A run killed while its bindings last leaves them written down; the next
// start gives them back, and the keymap is the one before the first start.
TEST_F(X11Injection, BindingsOfAKilledRunAreGivenBackAtTheNextStart) {
  if (std::getenv("ZEMTI_BIND_AND_DIE")) {
    auto keys = ports.keystrokes->create();
    ASSERT_TRUE(keys.ok()) << keys.error();
    ASSERT_TRUE(keys.value()->type_text("Grüße αβγ").ok());
    ::raise(SIGKILL);
  }
  const auto before = keymap_now();
  // The killed run leaves its codes without repeat; the next start puts back
  // the repeat each had, also a repeat the user had turned off.
  const std::set<unsigned> spare = empty_codes(before);
  ASSERT_FALSE(spare.empty());
  const RepeatOff quiet(*spare.begin());
  const std::set<unsigned> repeats = repeating_codes();
  auto r = focused_receiver("killed run");
  const std::string self = std::string(::program_invocation_name);
  const int status = std::system(("ZEMTI_BIND_AND_DIE=1 " + self +
                                  " --gtest_filter=X11Injection.BindingsOfAKilledRunAreGivenBackAtTheNextStart "
                                  ">/dev/null 2>&1")
                                     .c_str());
  ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGKILL)) << status;
  ASSERT_TRUE(r->wait_for("Grüße αβγ"));
  EXPECT_NE(keymap_now(), before) << "the killed run left its bindings";
  EXPECT_NE(repeating_codes(), repeats) << "the killed run left its codes repeating";
  auto next = x11::make_keystroke_synth(std::make_shared<x11::Connection>());
  EXPECT_EQ(keymap_now(), before);
  EXPECT_EQ(repeating_codes(), repeats);
}

// The receiver holds `before` in `target`; the paste delivers the text and
// the clipboard offers `before` again afterwards. One case per test program:
// each needs one fresh click in our window (see user_clicks_our_window).
void X11Injection::paste_restores(const std::string& target, const std::string& before) {
  auto r = focused_receiver("paste");
  ASSERT_TRUE(r->offer(target, before));
  user_clicks_our_window();
  ASSERT_TRUE(r->activate());
  capture_focus(*ports.focus, focus);
  InjectionReport rep = paste_via_clipboard(ports, focus, "  Grüße — 你好 ✓\n");
  const std::string pasted = "Grüße — 你好 ✓ ";
  EXPECT_EQ(rep, (InjectionReport{true, InjectionMethod::ClipboardPaste, pasted.size(), std::nullopt}));
  EXPECT_TRUE(r->wait_for(pasted));
  EXPECT_TRUE(clipboard_becomes(*r, target, before));
}

TEST_F(X11Injection, PasteDeliversTheTextAndPutsBackAPreviousText) {
  paste_restores("UTF8_STRING", "the user's text ✓");
}

TEST_F(X11Injection, PasteDeliversTheTextAndPutsBackAPreviousImage) {
  paste_restores("image/png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes \xff\x00\x01", 34));
}

TEST_F(X11Injection, PastesInQuickSuccessionEndWithTheUsersContent) {
  auto r = focused_receiver("paste twice");
  ASSERT_TRUE(r->offer("UTF8_STRING", "original"));
  user_clicks_our_window();
  ASSERT_TRUE(r->activate());
  capture_focus(*ports.focus, focus);
  EXPECT_TRUE(paste_via_clipboard(ports, focus, "one").success);
  // The receiver fetches the first text before the second replaces it (as a
  // user's application does within the restore's 60 ms); the first restore
  // is then usually still due and taken over by the second paste.
  ASSERT_TRUE(r->wait_for("one "));
  EXPECT_TRUE(paste_via_clipboard(ports, focus, "two").success);
  EXPECT_TRUE(r->wait_for("one two "));
  EXPECT_TRUE(clipboard_becomes(*r, "UTF8_STRING", "original"));
}

// A clipboard write that gave up waiting for a busy GUI thread never runs
// afterwards: it would overwrite what was put there since.
TEST_F(X11Injection, AClipboardWriteThatGaveUpNeverRunsLater) {
  auto r = focused_receiver("late write");
  ASSERT_TRUE(r->offer("UTF8_STRING", "the user's copy"));
  std::promise<void> release;
  auto released = release.get_future().share();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [released] { released.wait_for(20s); }, Qt::QueuedConnection);
  const Status late = ports.clipboard->write_text("too late");
  release.set_value();
  EXPECT_FALSE(late.ok());
  ASSERT_TRUE(testing::on_gui_thread([] {}));  // the GUI thread has run what was queued
  EXPECT_EQ(r->fetch("UTF8_STRING"), "the user's copy");
}

// The read's second counts from when the GUI thread has told who owns the
// clipboard: a GUI thread busy for longer than that leaves the read all of
// its time, and the user's copy is read whole.
TEST_F(X11Injection, AClipboardReadAfterABusyGuiThreadStillHasItsTime) {
  auto r = focused_receiver("busy gui");
  ASSERT_TRUE(r->offer("UTF8_STRING", "the user's copy"));
  std::promise<void> busy, release;
  auto released = release.get_future().share();
  QMetaObject::invokeMethod(
      QCoreApplication::instance(),
      [&busy, released] {
        busy.set_value();
        released.wait_for(20s);
      },
      Qt::QueuedConnection);
  busy.get_future().wait();
  auto read = std::async(std::launch::async, [&] { return ports.clipboard->read(); });
  // Not a wait for something: the GUI thread stays busy longer than the read's
  // budget (1 s), and shorter than a call's wait for it (5 s).
  std::this_thread::sleep_for(1500ms);
  release.set_value();
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the read did not end";
  const Result<ClipboardContent> content = read.get();
  ASSERT_TRUE(content.ok()) << content.error();
  EXPECT_EQ(content.value(), (ClipboardContent{{{"text/plain", "the user's copy"}}}));
}

// An application that owns the clipboard, answers its list of formats and
// its text at once, and either never answers for its image or hands the image
// out in pieces (INCR) without end, a piece each time the last was taken.
class SlowClipboardOwner {
 public:
  enum class Image { Never, Endless };
  explicit SlowClipboardOwner(Image image) : image_(image) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    XSetSelectionOwner(d_, clipboard_, w_, CurrentTime);
    owned_ = XGetSelectionOwner(d_, clipboard_) == w_;
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClipboardOwner() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (d_) XCloseDisplay(d_);
  }
  bool owned() const { return owned_; }
  // Waits until the image was asked for.
  bool image_asked(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return asked_; });
  }

 private:
  void run() {
    const Atom targets = XInternAtom(d_, "TARGETS", False), utf8 = XInternAtom(d_, "UTF8_STRING", False),
               png = XInternAtom(d_, "image/png", False), incr = XInternAtom(d_, "INCR", False);
    Window requestor = None;
    Atom property = None;
    while (!stop_) {
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 20);
      while (XPending(d_)) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == PropertyNotify && ev.xproperty.window == requestor && ev.xproperty.atom == property &&
            ev.xproperty.state == PropertyDelete) {
          std::this_thread::sleep_for(5ms);
          const char piece[] = "0123456789abcdef";
          XChangeProperty(d_, requestor, property, png, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(piece), 16);
          XFlush(d_);
          continue;
        }
        if (ev.type != SelectionRequest) continue;
        const XSelectionRequestEvent& rq = ev.xselectionrequest;
        XSelectionEvent answer{SelectionNotify, 0,         True,        d_,     rq.requestor,
                               rq.selection,    rq.target, rq.property, rq.time};
        if (rq.target == targets) {
          const long list[] = {static_cast<long>(targets), static_cast<long>(utf8), static_cast<long>(png)};
          XChangeProperty(d_, rq.requestor, rq.property, XA_ATOM, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list), 3);
        } else if (rq.target == utf8) {
          const std::string text = "the user's text ✓";
          XChangeProperty(d_, rq.requestor, rq.property, utf8, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        } else if (rq.target == png) {
          {
            std::lock_guard lock(mu_);
            asked_ = true;
          }
          cv_.notify_all();
          if (image_ == Image::Never) continue;
          requestor = rq.requestor;
          property = rq.property;
          XSelectInput(d_, requestor, PropertyChangeMask);
          const long size = 1 << 20;
          XChangeProperty(d_, rq.requestor, rq.property, incr, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
        } else {
          answer.property = None;
        }
        XSendEvent(d_, rq.requestor, False, 0, reinterpret_cast<XEvent*>(&answer));
        XFlush(d_);
      }
    }
  }

  Image image_;
  Display* d_ = nullptr;
  Window w_ = None;
  Atom clipboard_ = None;
  bool owned_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false;
  std::thread thread_;
};

// Reading the clipboard before a paste ends in time with the formats read by
// then, however the owner stalls, and the GUI thread serves other calls
// meanwhile (it never waits for another application).
TEST_F(X11Injection, AClipboardOwnerThatStallsHoldsUpNeitherTheReadNorTheGuiThread) {
  for (const auto image : {SlowClipboardOwner::Image::Never, SlowClipboardOwner::Image::Endless}) {
    SCOPED_TRACE(image == SlowClipboardOwner::Image::Never ? "never answers" : "answers without end");
    SlowClipboardOwner owner(image);
    ASSERT_TRUE(owner.owned());
    auto read = std::async(std::launch::async, [&] { return ports.clipboard->read(); });
    ASSERT_TRUE(owner.image_asked(30s));
    EXPECT_TRUE(testing::on_gui_thread([] {}));
    ASSERT_EQ(read.wait_for(60s), std::future_status::ready) << "the read did not end";
    const Result<ClipboardContent> content = read.get();
    ASSERT_TRUE(content.ok()) << content.error();
    EXPECT_EQ(content.value(), (ClipboardContent{{{"text/plain", "the user's text ✓"}}}));
  }
}

// Two pastes asked for at once from the GUI thread (the test_injection
// command): they run one after the other on the injection thread while the
// GUI thread serves the clipboard, so each text arrives exactly once and the
// clipboard ends with the user's content.
TEST_F(X11Injection, TwoPastesAtOnceEachDeliverTheirOwnText) {
  auto r = focused_receiver("two pastes");
  ASSERT_TRUE(r->offer("UTF8_STRING", "kept"));
  user_clicks_our_window();
  ASSERT_TRUE(r->activate());
  const auto reports = testing::paste_twice_at_once(ports, "first", "second");
  ASSERT_TRUE(reports) << "the pastes did not answer";
  EXPECT_TRUE(reports->first.success);
  EXPECT_TRUE(reports->second.success);
  EXPECT_TRUE(r->wait_for("first second "));
  EXPECT_TRUE(clipboard_becomes(*r, "UTF8_STRING", "kept"));
}

}  // namespace
}  // namespace zemti

// Typing characters outside the keymap binds spare key codes, and the keymap
// test remaps a key: every change of the keyboard mapping makes the window
// manager grab its keys again, and after this program's many changes it stays
// busy for seconds. So the program runs on a display and window manager of
// its own, stopped when it ends; the test run's display never sees the changes.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests) || !std::getenv("DISPLAY")) return RUN_ALL_TESTS();
  // The run that binds keys and is killed works on the display of the test
  // that started it.
  if (std::getenv("ZEMTI_BIND_AND_DIE"))
    return zemti::testing::run_with_gui_app(argc, argv, [] { return RUN_ALL_TESTS(); });
  zemti::testing::PrivateDisplay own;
  if (!own.ok()) {
    std::fprintf(stderr, "the test display of this program did not start\n");
    return 1;
  }
  setenv("DISPLAY", own.name().c_str(), 1);
  // The window-manager stall test stops this display's window manager.
  if (own.wm_pid().empty()) {
    unsetenv("ZEMTI_WM_PID");
  } else {
    setenv("ZEMTI_WM_PID", own.wm_pid().c_str(), 1);
  }
  return zemti::testing::run_with_gui_app(argc, argv, [] { return RUN_ALL_TESTS(); });
}
