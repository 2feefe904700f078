#pragma once
// Window-manager hints that Qt has no call for.
#include "common/result.hpp"

namespace zemti::x11 {

class Connection;

// Asks the window manager to leave the (mapped) window out of the task bar
// and the pager.
Status keep_off_taskbar(Connection& conn, unsigned long window);

}  // namespace zemti::x11
