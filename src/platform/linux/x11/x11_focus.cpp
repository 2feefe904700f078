#include "platform/linux/x11/x11_focus.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_event_wait.hpp"

namespace zemti::x11 {

namespace {

using namespace std::chrono_literals;

// How long an activation may take to show, in _NET_ACTIVE_WINDOW and in the
// input focus. Text is typed only once the window gets the keys; a window
// manager that takes longer (stalled, or refusing), or a focus left on no
// window, means the captured window could not be brought back.
constexpr auto kActivationWait = 1s;
constexpr auto kRecheck = 50ms;

bool window_manager_running(Connection& c, Display* d) {
  Atom check = c.atom(d, "_NET_SUPPORTING_WM_CHECK");
  auto w = read_window(d, DefaultRootWindow(d), check);
  if (!w) return false;
  auto self = read_window(d, *w, check);  // fails (trapped) when the window is stale
  return self && *self == *w;
}

std::optional<pid_t> window_pid(Connection& c, Display* d, Window w) {
  auto pid = read_cardinal(d, w, c.atom(d, "_NET_WM_PID"));
  if (!pid || *pid == 0) return std::nullopt;
  return static_cast<pid_t>(*pid);
}

// The client window that holds `w` (or is it): the nearest window, going up
// towards the root, that names its process.
std::optional<Window> client_of(Connection& c, Display* d, Window w) {
  const Window root = DefaultRootWindow(d);
  while (w != None && w != root) {
    if (window_pid(c, d, w)) return w;
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return std::nullopt;
    if (children) XFree(children);
    w = parent;
  }
  return std::nullopt;
}

// Whether `w` is `top` or inside it.
bool within(Display* d, Window w, Window top) {
  const Window root = DefaultRootWindow(d);
  while (w != None && w != root) {
    if (w == top) return true;
    Window r = None, parent = None, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) return false;
    if (children) XFree(children);
    w = parent;
  }
  return false;
}

// The window that key events go to now: the window under the pointer when
// it is inside the focus window or the focus follows the pointer
// (PointerRoot), else the focus window. None when keys go nowhere.
Window key_window(Display* d) {
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None) return None;
  Window under = DefaultRootWindow(d);
  for (;;) {
    Window r = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(d, under, &r, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
    under = child;
  }
  if (focus == PointerRoot || within(d, under, focus)) return under;
  return focus;
}

// Whether keys sent now reach `w`: not the window manager's word for it
// (_NET_ACTIVE_WINDOW may still name a window while the focus is on none),
// but the input focus the server delivers keys by. A window that vanishes
// meanwhile (the one under the pointer, say) makes it false.
bool gets_keys(Display* d, Window w) {
  ErrorTrap quiet(d);
  const bool gets = within(d, key_window(d), w);
  return !quiet.sync() && gets;
}

std::optional<Window> active_window(Connection& c, Display* d, bool wm) {
  if (wm) return read_window(d, DefaultRootWindow(d), c.atom(d, "_NET_ACTIVE_WINDOW"));
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return client_of(c, d, focus);
}

struct Shared {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<Connection> watcher;  // for the activation waits only
  std::mutex mu;
  std::map<pid_t, Window> captured;  // the window seen for each captured process
};

class X11Application final : public RunningApplication {
 public:
  X11Application(std::shared_ptr<Shared> shared, Window window) : s_(std::move(shared)), w_(window) {}

  bool is_hidden() override {
    bool hidden = false;
    (void)s_->connection->run([&](Display* d) {
      Connection& c = *s_->connection;
      if (window_manager_running(c, d)) {
        for (auto a : read_list(d, w_, c.atom(d, "_NET_WM_STATE"), XA_ATOM))
          if (a == c.atom(d, "_NET_WM_STATE_HIDDEN")) hidden = true;
        Atom wm_state = c.atom(d, "WM_STATE");
        auto st = read_list(d, w_, wm_state, wm_state);
        if (!st.empty() && st.front() == IconicState) hidden = true;
      } else {
        XWindowAttributes attrs;
        if (XGetWindowAttributes(d, w_, &attrs)) hidden = attrs.map_state != IsViewable;
      }
    });
    return hidden;
  }

  void unhide() override {
    // Mapping an iconified client asks for its normal state again.
    (void)s_->connection->run([&](Display* d) { XMapRaised(d, w_); });
  }

  bool activate() override {
    // A connection of its own, so that the events it selects reach nobody
    // else and the wait never holds the connection the others share.
    Connection& c = *s_->watcher;
    bool active = false;
    Status watched = c.run([&](Display* d) { active = activate_and_watch(c, d); });
    return watched && active;
  }

  bool receives_keys() override {
    bool gets = false;
    Status asked = s_->connection->run([&](Display* d) { gets = gets_keys(d, w_); });
    return asked && gets;
  }

 private:
  // Asks for the activation and waits until the window gets the keys (the
  // input focus is on it or inside it) and, with a window manager, the
  // server reports it active (_NET_ACTIVE_WINDOW on the root); false when
  // that does not happen within kActivationWait or the window goes away.
  bool activate_and_watch(Connection& c, Display* d) {
    const Window root = DefaultRootWindow(d);
    const Atom active_atom = c.atom(d, "_NET_ACTIVE_WINDOW");
    const bool wm = window_manager_running(c, d);
    // Watch first, so that no change between the request and the wait is missed.
    XSelectInput(d, root, PropertyChangeMask);
    XSelectInput(d, w_, StructureNotifyMask | FocusChangeMask);
    XSync(d, False);
    auto reached = [&] { return (!wm || read_window(d, root, active_atom) == w_) && gets_keys(d, w_); };
    bool done = reached();
    if (!done) {
      if (wm) {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = w_;
        ev.xclient.message_type = active_atom;
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = 2;  // on behalf of the user, like a pager or taskbar
        ev.xclient.data.l[1] = CurrentTime;
        ev.xclient.data.l[2] = 0;
        XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
      } else {
        XRaiseWindow(d, w_);
        XSetInputFocus(d, w_, RevertToParent, CurrentTime);
      }
      XFlush(d);
    }
    // Looked at again on each notice and, for what sends none (the pointer
    // moving while the focus follows it), every kRecheck.
    const auto end = std::chrono::steady_clock::now() + kActivationWait;
    bool gone = false;
    while (!done && !gone && std::chrono::steady_clock::now() < end) {
      EventWait how;
      how.deadline = std::min(end, std::chrono::steady_clock::now() + kRecheck);
      (void)read_events(d, how, [&](XEvent& ev) {
        if (ev.type == DestroyNotify && ev.xdestroywindow.window == w_) {
          gone = true;
          return true;
        }
        if ((ev.type == PropertyNotify && ev.xproperty.atom == active_atom) || ev.type == FocusIn ||
            ev.type == FocusOut)
          done = reached();
        return done;
      });
      if (!done && !gone) done = reached();
    }
    {
      ErrorTrap quiet(d);  // the window may be gone by now
      XSelectInput(d, w_, NoEventMask);
      (void)quiet.sync();
    }
    XSelectInput(d, root, NoEventMask);
    XSync(d, True);  // and drop what came in meanwhile
    return done;
  }

 private:
  std::shared_ptr<Shared> s_;
  Window w_;
};

class X11FocusService final : public FocusService {
 public:
  explicit X11FocusService(std::shared_ptr<Connection> connection) : s_(std::make_shared<Shared>()) {
    s_->watcher = std::make_shared<Connection>(connection->display_name());
    s_->connection = std::move(connection);
  }

  std::optional<FocusSnapshot> frontmost_application() override {
    std::optional<FocusSnapshot> out;
    Window window = None;
    (void)s_->connection->run([&](Display* d) {
      Connection& c = *s_->connection;
      auto w = active_window(c, d, window_manager_running(c, d));
      if (!w) return;
      auto pid = window_pid(c, d, *w);
      if (!pid) return;
      FocusSnapshot snap{*pid, std::nullopt};
      XClassHint hint{};
      if (XGetClassHint(d, *w, &hint)) {
        if (hint.res_class && *hint.res_class) snap.bundle_id = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      window = *w;
      out = std::move(snap);
    });
    if (out) {
      std::lock_guard lock(s_->mu);
      s_->captured[*out->pid] = window;
    }
    return out;
  }

  std::unique_ptr<RunningApplication> running_application(pid_t pid) override {
    Window remembered = None;
    {
      std::lock_guard lock(s_->mu);
      if (auto it = s_->captured.find(pid); it != s_->captured.end()) remembered = it->second;
    }
    Window found = None;
    Connection& c = *s_->connection;
    (void)c.run([&](Display* d) {
      // The window seen at capture, while it still exists and is the process's.
      if (remembered != None && window_pid(c, d, remembered) == pid) {
        found = remembered;
        return;
      }
      // Else the process's topmost client window.
      const Window root = DefaultRootWindow(d);
      std::vector<unsigned long> clients;
      if (window_manager_running(c, d)) {
        clients = read_list(d, root, c.atom(d, "_NET_CLIENT_LIST_STACKING"), XA_WINDOW);
        if (clients.empty()) clients = read_list(d, root, c.atom(d, "_NET_CLIENT_LIST"), XA_WINDOW);
      } else {
        Window r = None, parent = None, *children = nullptr;
        unsigned int n = 0;
        if (XQueryTree(d, root, &r, &parent, &children, &n) && children) {
          clients.assign(children, children + n);
          XFree(children);
        }
      }
      for (auto it = clients.rbegin(); it != clients.rend(); ++it) {
        if (window_pid(c, d, *it) == pid) {
          found = *it;
          return;
        }
      }
    });
    if (found == None) return nullptr;
    return std::make_unique<X11Application>(s_, found);
  }

 private:
  std::shared_ptr<Shared> s_;
};

}  // namespace

std::shared_ptr<FocusService> make_focus_service(std::shared_ptr<Connection> connection) {
  return std::make_shared<X11FocusService>(std::move(connection));
}

}  // namespace zemti::x11
