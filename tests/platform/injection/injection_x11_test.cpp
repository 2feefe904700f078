// Focus, typing and the clipboard paste against a real X server with a window
// manager, delivering into receiver windows that record what they get.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QWindow>
#include <cstdlib>
#include <future>
#include <thread>

#include "injection/inject.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"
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
  bool clipboard_becomes(ReceiverWindow& r, const std::string& target, const std::string& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (r.fetch(target) == expected) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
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
    std::promise<unsigned long> id;
    QMetaObject::invokeMethod(
        qApp,
        [&] {
          if (!window) {
            window = new ClickWindow;
            window->setGeometry(600, 400, 120, 120);
            window->show();
          }
          id.set_value(window->winId());
        },
        Qt::QueuedConnection);
    const unsigned long win = id.get_future().get();
    const int before = window->clicks;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (window->clicks == before && std::chrono::steady_clock::now() < deadline) {
      const std::string id = std::to_string(win);
      ASSERT_EQ(std::system(("timeout 10 xdotool windowactivate --sync " + id + " mousemove --window " + id +
                             " 20 20 click 1 >/dev/null 2>&1").c_str()), 0);
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(window->clicks, before);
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
      "Grüße — 你好 ✓",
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
    ASSERT_TRUE(r->wait_for(expected)) << "got: " << r->received();
  }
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
  ASSERT_EQ(std::system(("xdotool windowminimize --sync " + std::to_string(a->window())).c_str()), 0);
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
  EXPECT_TRUE(r->wait_for(pasted)) << "got: " << r->received();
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
  EXPECT_TRUE(paste_via_clipboard(ports, focus, "two").success);
  EXPECT_TRUE(r->wait_for("one two "));
  EXPECT_TRUE(clipboard_becomes(*r, "UTF8_STRING", "original"));
}

}  // namespace
}  // namespace zemti

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests) || !std::getenv("DISPLAY")) return RUN_ALL_TESTS();
  qputenv("QT_QPA_PLATFORM", "xcb");
  int qt_argc = 1;
  QGuiApplication app(qt_argc, argv);
  int rc = 0;
  std::thread tests([&] {
    rc = RUN_ALL_TESTS();
    QMetaObject::invokeMethod(&app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  });
  QGuiApplication::exec();
  tests.join();
  return rc;
}
