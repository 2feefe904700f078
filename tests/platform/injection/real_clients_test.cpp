// Typing and pasting into real applications nobody here wrote: Debian's
// chromium (a textarea), a GTK 3 text view, a Qt 6 plain text edit, xterm,
// and a Tk text widget whose process has a thread asleep on a pipe (also one
// whose process never sits still).
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <cstdio>
#include <cstdlib>
#include <future>

#include "common/text.hpp"
#include "injection/inject.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"
#include "platform/linux/x11/x11_read_confirm.hpp"
#include "platform/linux/x11/x11_spare_keys.hpp"
#include "support/keyboard_state.hpp"
#include "support/paste_at_once.hpp"
#include "support/private_display.hpp"
#include "support/qt_gui_main.hpp"
#include "support/real_clients/real_client.hpp"
#include "support/x11_receiver_client.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using testing::ClientKind;
using testing::RealClient;

using testing::cjk;

struct NamedText {
  const char* name;
  std::string text;
};

const std::vector<NamedText>& texts() {
  static const std::vector<NamedText> all = {
      {"ASCII", "The quick brown fox jumps over the lazy dog. "},
      {"punctuation", "Run `ls -la ~/src` now: (a|b) {c} [d] <e> \"f\" 'g' ^h $i %j #k @l! "},
      {"German", "Größere Übungen für Äpfel und Öl, süß. "},
      {"French", "Où est la fenêtre? Ça coûte dix euros, garçon. "},
      {"Polish", "Zażółć gęślą jaźń, Łódź i Kraków. "},
      {"Cyrillic", "Съешь же ещё этих мягких французских булок, да выпей чаю. "},
      {"Greek", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία. "},
      {"Chinese", "我能吞下玻璃而不伤身体。今天天气很好，我们去公园散步吧。 "},
      {"Japanese", "いろはにほへと ちりぬるを わかよたれそ つねならむ。 "},
      {"right-to-left", "שלום עולם ومرحبا بالعالم. "},
      {"emoji", "family 👨‍👩‍👧‍👦 flag 🇩🇪 thumbs 👍🏽 ok. "},
      {"2,000-character paragraph", testing::mixed_paragraph()},
  };
  return all;
}

class RealClients : public ::testing::TestWithParam<ClientKind> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (scripts/test starts one)";
    auto c = std::make_shared<x11::Connection>();
    ports.accessibility = x11::make_accessibility_probe(c);
    ports.focus = x11::make_focus_service(c);
    ports.keystrokes = x11::make_keystroke_synth(c);
    ports.clipboard = qt::make_clipboard();
    client = std::make_unique<RealClient>(GetParam());
    ASSERT_TRUE(client->started()) << testing::client_name(GetParam()) << " did not show its window";
    ASSERT_TRUE(client->activate());
    capture_focus(*ports.focus, focus);
  }

  // One dictation of `text`; true when the window then holds `expected`.
  bool dictate(const std::string& text, std::string& expected) {
    DictationTyping typing(ports, focus.read());
    typing.type(text);
    EXPECT_EQ(typing.finish(), std::nullopt);
    expected += text;
    auto arrived = client->wait_for(expected, 60s);
    if (!arrived) {
      ADD_FAILURE() << arrived.message();
      expected = client->text();  // go on from what arrived
    }
    return arrived;
  }

  InjectionPorts ports;
  FocusCell focus;
  std::unique_ptr<RealClient> client;
};

// The twelve texts, each dictated, and (where Control+V pastes) each through
// the paste of test_injection: exact, and the keymap after each dictation is
// the one before it.
TEST_P(RealClients, TwelveTextsArriveExactlyTypedAndPasted) {
  const auto keymap = testing::keymap_now();
  std::string expected;
  int typed = 0, pasted = 0;
  for (const NamedText& t : texts()) {
    SCOPED_TRACE(t.name);
    if (dictate(t.text, expected)) ++typed;
    EXPECT_TRUE(testing::keymap_becomes(keymap));
  }
  if (client->pastes()) {
    for (const NamedText& t : texts()) {
      SCOPED_TRACE(std::string("pasted ") + t.name);
      const InjectionReport report = paste_via_clipboard(ports, focus, t.text);
      EXPECT_TRUE(report.success) << report.error.value_or("");
      expected += std::string(text::trim(t.text)) + " ";
      auto arrived = client->wait_for(expected, 30s);
      if (arrived) {
        ++pasted;
      } else {
        ADD_FAILURE() << arrived.message();
        expected = client->text();
      }
    }
  }
  std::printf("%s: %d of 12 texts typed exactly, %s\n", testing::client_name(GetParam()).c_str(), typed,
              client->pastes() ? (std::to_string(pasted) + " of 12 pasted exactly").c_str()
                               : "none pasted (Control+V does not paste there)");
  EXPECT_EQ(typed, 12);
  if (client->pastes()) {
    EXPECT_EQ(pasted, 12);
  }
}

// 300 distinct CJK characters, far more than there are spare key codes,
// dictated again and again: each time exact.
TEST_P(RealClients, ManyDistinctCharactersArriveExactlyEveryTime) {
  const std::string many = cjk(300) + " ";
  const int rounds = 20;
  std::string expected;
  int exact = 0;
  for (int round = 0; round < rounds; ++round) {
    if (dictate(many, expected)) ++exact;
  }
  std::printf("%s: 300 distinct characters typed exactly %d of %d times\n", testing::client_name(GetParam()).c_str(),
              exact, rounds);
  EXPECT_EQ(exact, rounds);
}

// The keyboard states users type under: a second layout active, Caps Lock,
// Num Lock, layouts other than US. Each text arrives exactly, and the locked
// group and the locks are the same after each dictation as before.
TEST_P(RealClients, ExactUnderTheUsersKeyboardStates) {
  struct State {
    const char* name;
    const char* layouts;
    unsigned group;
    bool caps, num;
  };
  const State states[] = {
      {"us,ru with the second group locked", "us,ru", 1, false, false},
      {"Caps Lock", "us", 0, true, false},
      {"de,ru with Caps Lock", "de,ru", 0, true, false},
      {"Num Lock", "us", 0, false, true},
      {"French AZERTY", "fr", 0, false, false},
  };
  const std::string sentences[] = {
      "Hello, World. Keys [ok]; 100% typed/sent? Yes! ",
      "Grüße aus Zürich, Straße. ",
      "Съешь же ещё этих мягких булок. ",
  };
  std::string expected;
  for (const State& st : states) {
    SCOPED_TRACE(st.name);
    testing::KeyboardState keyboard(st.layouts, st.group, st.caps, st.num);
    ASSERT_TRUE(keyboard.ok());
    const testing::KeyboardLocks locks = testing::keyboard_locks();
    const auto keymap = testing::keymap_now();
    ASSERT_TRUE(client->activate());
    capture_focus(*ports.focus, focus);
    int exact = 0;
    for (const std::string& sentence : sentences) {
      if (dictate(sentence, expected)) ++exact;
      EXPECT_EQ(testing::keyboard_locks(), locks) << testing::describe(testing::keyboard_locks());
      EXPECT_TRUE(testing::keymap_becomes(keymap));
    }
    std::printf("%s, %s: %d of 3 texts typed exactly\n", testing::client_name(GetParam()).c_str(), st.name, exact);
  }
}

// Chromium, GTK and Qt answer pings (Qt sends its answer to the root
// window's structure listeners); xterm and Tk name no ping protocol.
TEST_P(RealClients, PingsAreAnsweredWhereTheProtocolIsNamed) {
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  x11::ReadConfirmer confirmer;
  confirmer.attach(d, -1);
  const Window reader = x11::key_reader(d);
  const auto answer = confirmer.ping_one(d, reader, x11::Clock::now() + 10s, -1);
  XCloseDisplay(d);
  const bool pings = GetParam() != ClientKind::Xterm && GetParam() != ClientKind::Tk;
  EXPECT_EQ(answer, pings ? x11::ReadConfirmer::Answer::Answered : x11::ReadConfirmer::Answer::NoPings);
}

// Two pastes asked for at once (test_injection twice): each text arrives
// once, in order, and the user's clipboard comes back in every format.
TEST_P(RealClients, TwoPastesAtOnceAndTheUsersClipboardComesBack) {
  if (!client->pastes()) GTEST_SKIP() << "Control+V does not paste there";
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR fake image bytes \xff\x00\x01", 34);
  testing::ReceiverWindow owner("clipboard owner");
  ASSERT_TRUE(owner.started());
  ASSERT_TRUE(owner.offer("UTF8_STRING", "the user's text ✓"));
  ASSERT_TRUE(owner.offer("text/html", "<b>the user's</b> text"));
  ASSERT_TRUE(owner.offer("image/png", image));
  ASSERT_TRUE(testing::click_own_window());
  ASSERT_TRUE(client->activate());
  capture_focus(*ports.focus, focus);
  const auto reports = testing::paste_twice_at_once(ports, "first", "second");
  ASSERT_TRUE(reports) << "the pastes did not answer";
  EXPECT_TRUE(reports->first.success);
  EXPECT_TRUE(reports->second.success);
  EXPECT_TRUE(client->wait_for("first second "));
  EXPECT_EQ(owner.fetch("UTF8_STRING"), "the user's text ✓");
  EXPECT_EQ(owner.fetch("text/html"), "<b>the user's</b> text");
  EXPECT_EQ(owner.fetch("image/png"), image);
}

// A window without pings whose program never sits still (a thread of it
// wakes every 10 ms): what it has read is told by its connection to the
// server, so each dictation of 300 distinct characters arrives whole and
// exact.
class ProgramsThatNeverSitStill : public RealClients {};

TEST_P(ProgramsThatNeverSitStill, ManyDistinctCharactersArriveExactly) {
  const std::string many = cjk(300) + " ";
  const int rounds = 3;
  std::string expected;
  int exact = 0;
  for (int round = 0; round < rounds; ++round) {
    if (dictate(many, expected)) ++exact;
  }
  EXPECT_EQ(exact, rounds);
}

INSTANTIATE_TEST_SUITE_P(Applications, ProgramsThatNeverSitStill, ::testing::Values(ClientKind::TkTicking),
                         [](const auto& info) { return testing::client_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Applications, RealClients,
                         ::testing::Values(ClientKind::Chromium, ClientKind::Gtk, ClientKind::Qt, ClientKind::Xterm,
                                           ClientKind::Tk),
                         [](const auto& info) { return testing::client_name(info.param); });

}  // namespace
}  // namespace zemti

// Typing binds spare key codes and so changes the keyboard mapping: the
// program runs on a display and window manager of its own.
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
