#pragma once
// The X Shape extension for a window that shows one rounded shape inside a
// larger transparent area: only the shape takes pointer input, and where no
// compositing manager blends the transparent pixels, only the shape is drawn.
#include "common/result.hpp"

namespace zemti::x11 {

class Connection;

// A rectangle with rounded corners, in the window's pixels.
struct RoundedRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int radius = 0;
};

// True when a compositing manager owns _NET_WM_CM_S<screen> of the default screen.
bool compositor_running(Connection& conn);

// Sets the window's input region to `shape`; its visible (bounding) region
// too when `bound_visible`, else the whole window stays visible. A shape that
// is empty or does not fit X's 16-bit window coordinates is refused.
Status shape_window(Connection& conn, unsigned long window, const RoundedRect& shape, bool bound_visible);

}  // namespace zemti::x11
