// Dictations into a real application, one after another: how many arrive
// exactly and how long each takes until the window holds it.
//   real_clients_bench <chromium|gtk|qt|xterm|tk> <cjk|paragraph> [rounds]
// Run under an X display with a window manager (scripts/lib/services.sh).
// Qt and GoogleTest before the Xlib headers that come with the X11 adapters.
#include "support/qt_gui_main.hpp"
#include "support/real_clients/real_client.hpp"
#include "support/x11_receiver_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "injection/inject.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"

int main(int argc, char** argv) {
  using namespace zemti;
  using zemti::testing::ClientKind;
  namespace testing = zemti::testing;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <chromium|gtk|qt|xterm|tk> <cjk|paragraph> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1], what = argv[2];
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 10;
  ClientKind kind = ClientKind::Xterm;
  for (ClientKind k : {ClientKind::Chromium, ClientKind::Gtk, ClientKind::Qt, ClientKind::Xterm, ClientKind::Tk})
    if (testing::client_name(k) == which) kind = k;
  const std::string text = (what == "cjk" ? testing::cjk(300) : testing::mixed_paragraph()) + " ";
  return testing::run_with_gui_app(argc, argv, [&] {
    auto c = std::make_shared<x11::Connection>();
    InjectionPorts ports;
    ports.accessibility = x11::make_accessibility_probe(c);
    ports.focus = x11::make_focus_service(c);
    ports.keystrokes = x11::make_keystroke_synth(c);
    ports.clipboard = qt::make_clipboard();
    testing::RealClient client(kind);
    if (!client.started() || !client.activate()) {
      std::fprintf(stderr, "%s did not start\n", which.c_str());
      return 1;
    }
    FocusCell focus;
    capture_focus(*ports.focus, focus);
    std::string expected;
    int exact = 0;
    std::vector<double> seconds;
    for (int round = 0; round < rounds; ++round) {
      const auto start = std::chrono::steady_clock::now();
      DictationTyping typing(ports, focus.read());
      typing.type(text);
      const auto problem = typing.finish();
      expected += text;
      const bool arrived = !problem && client.wait_for(expected, std::chrono::seconds(120));
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (arrived) {
        ++exact;
      } else {
        expected = client.text();
      }
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("%s, %s: %d of %d exact; seconds per dictation: min %.2f, median %.2f, max %.2f\n", which.c_str(),
                what.c_str(), exact, rounds, seconds.front(), seconds[seconds.size() / 2], seconds.back());
    return exact == rounds ? 0 : 1;
  });
}
