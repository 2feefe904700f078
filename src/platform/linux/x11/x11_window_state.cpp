/*
 * Asks the window manager to add the skip-taskbar and skip-pager states to a window, through a
 * _NET_WM_STATE client message.
 */
#include "platform/linux/x11/x11_window_state.hpp"

#include "platform/linux/x11/x11_connection.hpp"

namespace zemti::x11 {

Status keep_off_taskbar(Connection& conn, unsigned long window) {
  return conn.run([&](Display* d) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window;
    ev.xclient.message_type = conn.atom(d, "_NET_WM_STATE");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // add
    ev.xclient.data.l[1] = static_cast<long>(conn.atom(d, "_NET_WM_STATE_SKIP_TASKBAR"));
    ev.xclient.data.l[2] = static_cast<long>(conn.atom(d, "_NET_WM_STATE_SKIP_PAGER"));
    ev.xclient.data.l[3] = 1;  // from an application
    // The request goes to the root window with these masks, where the window manager listens,
    // rather than to the window itself.
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  });
}

}  // namespace zemti::x11
