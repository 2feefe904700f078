#pragma once
// The frontmost application on X11: the EWMH active window (_NET_ACTIVE_WINDOW)
// with its _NET_WM_PID and WM_CLASS (in place of a bundle identifier), or the
// input focus when no window manager runs.
#include <memory>

#include "injection/ports.hpp"
#include "platform/linux/x11/x11_connection.hpp"

namespace zemti::x11 {

std::shared_ptr<FocusService> make_focus_service(std::shared_ptr<Connection> connection);

}  // namespace zemti::x11
