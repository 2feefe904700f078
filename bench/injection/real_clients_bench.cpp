// Dictations into a real application, one after another: how many arrive
// exactly, how many went (the rest of them) to the clipboard with an error
// instead, how many failed with an error otherwise, how many were silently
// wrong (no error, another text in the window), how long each takes until the
// window holds it, and how many keyboard mapping changes (key bindings) other
// clients were told of.
//   real_clients_bench <chromium|gtk|qt|xterm|tk|tk_ticking> <cjk|paragraph|russian|english> [rounds]
// "russian" and "english" are 1,000-character paragraphs typed with "us,ru"
// as the layouts, the Russian one with the second group locked, the English
// one with the first.
// Run under an X display with a window manager (scripts/lib/services.sh).
// Qt and GoogleTest before the Xlib headers that come with the X11 adapters.
#include "support/keyboard_state.hpp"
#include "support/qt_gui_main.hpp"
#include "support/real_clients/real_client.hpp"
#include "support/x11_receiver_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "injection/inject.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"

namespace {

// `sentence` repeated to `n` characters.
std::string paragraph(const std::string& sentence, std::size_t n) {
  std::string out;
  for (std::size_t chars = 0; chars < n;) {
    for (std::size_t pos = 0; pos < sentence.size() && chars < n; ++chars) {
      const std::size_t len = zemti::text::decode_utf8(sentence, pos).second;
      out.append(sentence, pos, len);
      pos += len;
    }
  }
  return out;
}

// Counts the keyboard mapping notices the server sends to clients.
class MapNotices {
 public:
  MapNotices() : d_(XOpenDisplay(nullptr)) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!d_ || !XkbQueryExtension(d_, &opcode, &event_, &error, &major, &minor)) return;
    XkbSelectEvents(d_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
    XSync(d_, False);
  }
  ~MapNotices() {
    if (d_) XCloseDisplay(d_);
  }
  // False without a display or its keyboard extension: nothing is counted.
  bool ok() const { return d_ && event_ >= 0; }
  // The notices since the last call.
  int take() {
    if (!ok()) return 0;
    XSync(d_, False);
    int n = 0;
    XEvent ev;
    while (XCheckTypedEvent(d_, event_, &ev)) ++n;
    return n;
  }

 private:
  Display* d_;
  int event_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace zemti;
  using zemti::testing::ClientKind;
  namespace testing = zemti::testing;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <chromium|gtk|qt|xterm|tk|tk_ticking> <cjk|paragraph|russian|english> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1], what = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  ClientKind kind = ClientKind::Xterm;
  for (ClientKind k :
       {ClientKind::Chromium, ClientKind::Gtk, ClientKind::Qt, ClientKind::Xterm, ClientKind::Tk, ClientKind::TkTicking})
    if (testing::client_name(k) == which) kind = k;
  std::string text;
  if (what == "cjk") {
    text = testing::cjk(300) + " ";
  } else if (what == "russian") {
    text = paragraph("Съешь же ещё этих мягких французских булок, да выпей чаю. ", 1000);
  } else if (what == "english") {
    text = paragraph("The quick brown fox jumps over the lazy dog, then it naps. ", 1000);
  } else {
    text = testing::mixed_paragraph() + " ";
  }
  const bool layouts = what == "russian" || what == "english";
  return testing::run_with_gui_app(argc, argv, [&] {
    auto c = std::make_shared<x11::Connection>();
    InjectionPorts ports;
    ports.accessibility = x11::make_accessibility_probe(c);
    ports.focus = x11::make_focus_service(c);
    ports.keystrokes = x11::make_keystroke_synth(c);
    ports.clipboard = qt::make_clipboard();
    std::unique_ptr<testing::KeyboardState> keyboard;
    if (layouts) {
      keyboard = std::make_unique<testing::KeyboardState>("us,ru", what == "russian" ? 1 : 0);
      if (!keyboard->ok()) {
        std::fprintf(stderr, "the layouts could not be set\n");
        return 1;
      }
    }
    testing::RealClient client(kind);
    if (!client.started() || !client.activate()) {
      std::fprintf(stderr, "%s did not start\n", which.c_str());
      return 1;
    }
    FocusCell focus;
    capture_focus(*ports.focus, focus);
    std::string expected;
    int exact = 0, on_clipboard = 0, failed = 0, wrong = 0;
    std::vector<double> seconds;
    int notices = 0;
    MapNotices watch;
    (void)watch.take();
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      DictationTyping typing(ports, focus.read());
      typing.type(text);
      const auto problem = typing.finish();
      expected += text;
      const bool arrived = !problem && client.wait_for(expected, std::chrono::seconds(120));
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      notices += watch.take();
      if (arrived) {
        ++exact;
      } else {
        // What the window holds and what the clipboard holds make up the text.
        const std::string got = client.text();
        std::string clipboard;
        if (auto content = ports.clipboard->read()) {
          for (const auto& f : content.value().formats)
            if (f.mime.rfind("text/plain", 0) == 0) clipboard = f.data;
        }
        if (problem && got.size() <= expected.size() && expected.compare(0, got.size(), got) == 0 &&
            clipboard == expected.substr(got.size())) {
          ++on_clipboard;
        } else if (problem) {
          ++failed;
          std::fprintf(stderr, "round %d: %s; the clipboard does not hold the rest\n", round, problem->c_str());
        } else {
          ++wrong;
        }
        expected = got;
      }
    }
    std::sort(seconds.begin(), seconds.end());
    const std::string counted = watch.ok() ? std::to_string(notices) : "not counted";
    std::printf(
        "%s, %s: %d of %d exact, %d on the clipboard with an error, %d failed with an error otherwise, %d silently "
        "wrong; seconds per dictation: min %.2f, median %.2f, max %.2f; keymap notices: %s\n",
        which.c_str(), what.c_str(), exact, rounds, on_clipboard, failed, wrong, seconds.front(),
        seconds[seconds.size() / 2], seconds.back(), counted.c_str());
    return exact == rounds ? 0 : 1;
  });
}
