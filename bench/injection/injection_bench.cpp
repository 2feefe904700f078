// Typing throughput into the receiver window, and the latency of one
// clipboard paste until the receiver has the text. Run under an X display.
#include <benchmark/benchmark.h>

// Qt and GoogleTest before the Xlib headers that come with the X11 adapters.
#include "support/qt_gui_main.hpp"
#include "support/x11_receiver_client.hpp"

#include <cstdio>
#include <cstdlib>

#include "injection/inject.hpp"
#include "platform/linux/qt/qt_clipboard.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"

namespace {

using namespace zemti;

// The accessibility probe, focus service and keystroke synthesiser share one X connection. The
// receiver member is built before the body runs, and it must be activated before capture_focus so
// that the focus cell records the receiver window as the target.
struct Rig {
  Rig() {
    auto c = std::make_shared<x11::Connection>();
    ports.accessibility = x11::make_accessibility_probe(c);
    ports.focus = x11::make_focus_service(c);
    ports.keystrokes = x11::make_keystroke_synth(c);
    ports.clipboard = qt::make_clipboard();
    receiver.activate();
    capture_focus(*ports.focus, focus);
  }
  InjectionPorts ports;
  FocusCell focus;
  zemti::testing::ReceiverWindow receiver{"bench"};
};

// The receiver accumulates text, so expected grows by the piece each iteration and wait_for checks
// the whole sum. The counter is a rate, so chars is divided by the run's time.
void typing(benchmark::State& state, const std::string& piece) {
  Rig rig;
  std::string expected;
  std::size_t chars = 0;
  for (auto _ : state) {
    type_text(rig.ports, rig.focus, piece);
    expected += piece;
    if (auto got = rig.receiver.wait_for(expected); !got) {
      std::fprintf(stderr, "%s\n", got.message());
      state.SkipWithError("the receiver did not get the text");
      break;
    }
    // Skips UTF-8 continuation bytes (10xxxxxx): "ü" is 0xC3 0xBC, and only 0xC3 is counted.
    for (unsigned char c : piece) chars += (c & 0xc0) != 0x80;  // characters, not bytes
  }
  state.counters["chars_per_second"] = benchmark::Counter(static_cast<double>(chars), benchmark::Counter::kIsRate);
}

void BM_TypingAscii(benchmark::State& state) {
  typing(state, "The quick brown fox jumps over the lazy dog, again and again. ");
}
void BM_TypingMixed(benchmark::State& state) {
  typing(state, "Grüße — 你好 ✓ Ça va? Straße, naïve café, 1½ € ");
}
// Twenty pastes; each iteration waits until the receiver holds every paste so far.
void BM_PasteLatency(benchmark::State& state) {
  Rig rig;
  std::string expected;
  for (auto _ : state) {
    if (!paste_via_clipboard(rig.ports, rig.focus, "pasted text").success) {
      state.SkipWithError("paste failed");
      break;
    }
    expected += "pasted text ";
    if (!rig.receiver.wait_for(expected)) {
      state.SkipWithError("the receiver did not get the text");
      break;
    }
  }
}

// Real time, because each iteration spends most of it waiting for the receiver rather than on this
// thread's processor.
BENCHMARK(BM_TypingAscii)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TypingMixed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PasteLatency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

// Benchmark flags are parsed first, and the display is checked before any Qt or X object is made;
// the benchmarks then run inside the GUI application.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "injection_bench needs an X display\n");
    return 1;
  }
  return zemti::testing::run_with_gui_app(argc, argv, [] {
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
  });
}
