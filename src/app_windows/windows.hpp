#pragma once
// The three operations on the two windows ("main" and "mic-indicator") and the
// indicator's placement, over a small port that the shell implements. The
// port's calls are made on the thread that owns the windows.
#include <cstdint>
#include <optional>
#include <string_view>

namespace zemti {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kIndicatorWindow = "mic-indicator";

struct PixelRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
struct PixelSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
};
struct PixelPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};

// Space between the indicator's lower edge and the monitor's, in physical pixels.
inline constexpr std::int32_t kIndicatorBottomMargin = 96;
// The indicator's size when the window cannot tell.
inline constexpr PixelSize kIndicatorFallbackSize{260, 108};

// Centred horizontally (the halving rounds toward zero), 96 px above the bottom.
PixelPoint place_indicator(const PixelRect& monitor, std::optional<PixelSize> window);

// What the operations need of the windowing system. Every call names a window
// by label; a window that does not exist makes `exists` false.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool exists(std::string_view label) = 0;
  virtual std::optional<PixelSize> outer_size(std::string_view label) = 0;
  virtual std::optional<PixelRect> primary_monitor() = 0;
  virtual void set_position(std::string_view label, PixelPoint position) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void focus(std::string_view label) = 0;
  // Takes the window out of its minimized state (a window hidden meanwhile
  // stays hidden until shown).
  virtual void unminimize(std::string_view label) = 0;
  // None when the question cannot be answered. A minimized window counts as
  // visible here.
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  virtual std::optional<bool> is_minimized(std::string_view label) = 0;
};

// Places the indicator near the bottom of the primary monitor and shows it.
void update_mic_indicator_window(WindowHost& host);
// Shows and focuses the main window, taking it out of the minimized state.
void show_main_window_now(WindowHost& host);
// Hides the main window when it is on screen (visible and not minimized),
// else shows and focuses it as show_main_window_now does.
void toggle_main_window(WindowHost& host);
// Hides the main window when it exists.
void hide_main_window(WindowHost& host);

}  // namespace zemti
