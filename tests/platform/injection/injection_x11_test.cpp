// Focus, typing and the clipboard paste against a real X server with a window
// manager, delivering into receiver windows that record what they get.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWindow>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "injection/inject.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"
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
    ports.keystrokes = x11::make_keystroke_synth(c);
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
    return ::testing::AssertionFailure() << "the clipboard offers " << (got ? "\"" + *got + "\"" : "nothing")
                                         << " in " << target << " instead of \"" << expected << "\"";
  }

  // A user who copied something elsewhere and then clicks in this program's
  // window (as before the paste of the copy button): the click gives the
  // toolkit a time later than the other owner's claim on the clipboard.
  void user_clicks_our_window() {
    struct ClickWindow : QWindow {
      std::atomic<int> clicks{0};
      void mousePressEvent(QMouseEvent*) override { ++clicks; }
    };
    static ClickWindow* window = nullptr;
    auto id = testing::on_gui_thread([] {
      if (!window) {
        window = new ClickWindow;
        window->setGeometry(600, 400, 120, 120);
        window->show();
      }
      return static_cast<unsigned long>(window->winId());
    });
    ASSERT_TRUE(id) << "the GUI thread did not show the window";
    const int before = window->clicks;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (window->clicks == before && std::chrono::steady_clock::now() < deadline) {
      const std::string w = std::to_string(*id);
      ASSERT_EQ(std::system(("timeout 10 xdotool windowactivate --sync " + w + " mousemove --window " + w +
                             " 20 20 click 1 >/dev/null 2>&1").c_str()), 0);
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(window->clicks, before) << "the click did not reach our window";
  }

  void paste_restores(const std::string& target, const std::string& before);

  InjectionPorts ports;
  FocusCell focus;
};

TEST_F(X11Injection, TypedTextArrivesExactly) {
  auto r = focused_receiver("typing");
  capture_focus(*ports.focus, focus);
  std::string long_text;
  for (int i = 0; i < 40; ++i) long_text += "Zeile " + std::to_string(i) + ": Grüße — 你好 ✓ ÀÉÎÕÜ ½ €!\n";
  const std::vector<std::string> pieces = {
      "hello world",
      // Characters outside the keymap that first come after a flush of the
      // keys before them (é, ½, €) and more of them than there are spare key
      // codes (the Greek and Cyrillic letters).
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

TEST_F(X11Injection, VanishedApplicationIsAWarningAndTypingGoesToTheFocus) {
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
    type_text(ports, focus, "still typed");
    EXPECT_TRUE(logs.contains(log::Level::Warn, "Focus restore failed: no running app for pid=" +
                                                    std::to_string(pid) + " (ZemtiReceiver)"));
    EXPECT_EQ(focus.read(), (FocusSnapshot{pid, "ZemtiReceiver"})) << "the snapshot stays";
    EXPECT_TRUE(b->wait_for("still typed"));
  }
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

// The test_injection command runs on the GUI thread and holds it: capture,
// a pause of a second, the paste. The clipboard is served and put back by
// that same thread once it is free again.
TEST_F(X11Injection, PasteOnTheGuiThreadDeliversAndRestores) {
  auto r = focused_receiver("paste on the GUI thread");
  ASSERT_TRUE(r->offer("UTF8_STRING", "kept"));
  user_clicks_our_window();
  ASSERT_TRUE(r->activate());
  auto rep = testing::on_gui_thread([this] {
    capture_focus(*ports.focus, focus);
    std::this_thread::sleep_for(1s);
    return paste_via_clipboard(ports, focus, "from the GUI thread");
  });
  ASSERT_TRUE(rep) << "the paste did not return on the GUI thread";
  const std::string pasted = "from the GUI thread ";
  EXPECT_EQ(*rep, (InjectionReport{true, InjectionMethod::ClipboardPaste, pasted.size(), std::nullopt}));
  EXPECT_TRUE(r->wait_for(pasted));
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
  zemti::testing::PrivateDisplay own;
  if (!own.ok()) {
    std::fprintf(stderr, "the test display of this program did not start\n");
    return 1;
  }
  setenv("DISPLAY", own.name().c_str(), 1);
  return zemti::testing::run_with_gui_app(argc, argv, [] { return RUN_ALL_TESTS(); });
}
