#include "platform/linux/x11/x11_window_shape.hpp"

// Before the common X11 header, which removes Xlib's Status macro that shape.h uses.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_connection.hpp"

namespace zemti::x11 {
namespace {

// The rounded rectangle as one X rectangle per row of the corners and one
// for the straight middle part.
std::vector<XRectangle> rows_of(const RoundedRect& s) {
  std::vector<XRectangle> out;
  if (s.width <= 0 || s.height <= 0) return out;
  const int r = std::clamp(s.radius, 0, std::min(s.width, s.height) / 2);
  const auto add = [&](int x, int y, int w, int h) {
    if (w > 0 && h > 0) {
      out.push_back({static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(w),
                     static_cast<unsigned short>(h)});
    }
  };
  for (int row = 0; row < r; ++row) {
    // Inset of the corner's arc at the middle of this row.
    const double dy = r - row - 0.5;
    const int inset = static_cast<int>(std::lround(r - std::sqrt(std::max(0.0, double(r) * r - dy * dy))));
    add(s.x + inset, s.y + row, s.width - 2 * inset, 1);
    add(s.x + inset, s.y + s.height - 1 - row, s.width - 2 * inset, 1);
  }
  add(s.x, s.y + r, s.width, s.height - 2 * r);
  return out;
}

}  // namespace

bool compositor_running(Connection& conn) {
  bool owned = false;
  (void)conn.run([&](Display* d) {
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
    owned = XGetSelectionOwner(d, conn.atom(d, name.c_str())) != 0;
  });
  return owned;
}

Status shape_window(Connection& conn, unsigned long window, const RoundedRect& shape, bool bound_visible) {
  // X carries a rectangle's corner in 16 signed bits and its size in 16 unsigned bits.
  constexpr long kMaxCoord = 32767;
  if (shape.width <= 0 || shape.height <= 0 || shape.x < 0 || shape.y < 0 || long{shape.x} + shape.width > kMaxCoord ||
      long{shape.y} + shape.height > kMaxCoord) {
    return err("the shape " + std::to_string(shape.width) + "x" + std::to_string(shape.height) + "+" +
               std::to_string(shape.x) + "+" + std::to_string(shape.y) + " is outside the window's range");
  }
  bool has_shape = true;
  auto done = conn.run([&](Display* d) {
    int event_base = 0, error_base = 0;
    if (!XShapeQueryExtension(d, &event_base, &error_base)) {
      has_shape = false;
      return;
    }
    std::vector<XRectangle> rects = rows_of(shape);
    const int n = static_cast<int>(rects.size());
    XShapeCombineRectangles(d, window, ShapeInput, 0, 0, rects.data(), n, ShapeSet, Unsorted);
    if (bound_visible) {
      XShapeCombineRectangles(d, window, ShapeBounding, 0, 0, rects.data(), n, ShapeSet, Unsorted);
    } else {
      XShapeCombineMask(d, window, ShapeBounding, 0, 0, 0, ShapeSet);  // back to the whole window
    }
  });
  if (!done) return done;
  if (!has_shape) return err("the X server has no Shape extension");
  return {};
}

}  // namespace zemti::x11
