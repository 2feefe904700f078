#include "app_windows/windows.hpp"

namespace zemti {

PixelPoint place_indicator(const PixelRect& monitor, std::optional<PixelSize> window) {
  const PixelSize size = window.value_or(kIndicatorFallbackSize);
  // C++ integer division truncates toward zero, as the placement wants.
  return {monitor.x + (monitor.width - size.width) / 2,
          monitor.y + monitor.height - size.height - kIndicatorBottomMargin};
}

void update_mic_indicator_window(WindowHost& host) {
  if (!host.exists(kIndicatorWindow)) return;
  if (auto monitor = host.primary_monitor()) {
    host.set_position(kIndicatorWindow, place_indicator(*monitor, host.outer_size(kIndicatorWindow)));
  }
  host.show(kIndicatorWindow);
}

namespace {
// On screen and active: a minimized window is taken out of that state first.
void bring_main_window_up(WindowHost& host) {
  host.unminimize(kMainWindow);
  host.show(kMainWindow);
  host.focus(kMainWindow);
}
}  // namespace

void show_main_window_now(WindowHost& host) {
  if (host.exists(kMainWindow)) bring_main_window_up(host);
}

void toggle_main_window(WindowHost& host) {
  if (!host.exists(kMainWindow)) return;
  const bool on_screen =
      host.is_visible(kMainWindow).value_or(false) && !host.is_minimized(kMainWindow).value_or(false);
  if (on_screen) {
    host.hide(kMainWindow);
    return;
  }
  bring_main_window_up(host);
}

void hide_main_window(WindowHost& host) {
  if (host.exists(kMainWindow)) host.hide(kMainWindow);
}

}  // namespace zemti
