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

void show_main_window_now(WindowHost& host) {
  if (!host.exists(kMainWindow)) return;
  host.show(kMainWindow);
  host.focus(kMainWindow);
}

void toggle_main_window(WindowHost& host) {
  if (!host.exists(kMainWindow)) return;
  if (host.is_visible(kMainWindow).value_or(false)) {
    host.hide(kMainWindow);
    return;
  }
  host.show(kMainWindow);
  host.focus(kMainWindow);
}

void hide_main_window(WindowHost& host) {
  if (host.exists(kMainWindow)) host.hide(kMainWindow);
}

}  // namespace zemti
