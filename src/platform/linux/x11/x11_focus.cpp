#include "platform/linux/x11/x11_focus.hpp"


#include <chrono>
#include <map>

#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_event_wait.hpp"

namespace zemti::x11 {

namespace {

using namespace std::chrono_literals;

// How long an activation may take to show in _NET_ACTIVE_WINDOW. Text is
// typed only once it shows; a window manager that takes longer (stalled, or
// refusing) means the captured window could not be brought back.
constexpr auto kActivationWait = 1s;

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

 private:
  // Asks for the activation and waits until the server reports the window
  // active (_NET_ACTIVE_WINDOW on the root) or, without a window manager,
  // focused; false when that does not happen within kActivationWait or the
  // window goes away.
  bool activate_and_watch(Connection& c, Display* d) {
    const Window root = DefaultRootWindow(d);
    const Atom active_atom = c.atom(d, "_NET_ACTIVE_WINDOW");
    const bool wm = window_manager_running(c, d);
    // Watch first, so that no change between the request and the wait is missed.
    XSelectInput(d, root, PropertyChangeMask);
    XSelectInput(d, w_, StructureNotifyMask | FocusChangeMask);
    XSync(d, False);
    auto reached = [&] {
      if (wm) return read_window(d, root, active_atom) == w_;
      Window focus = None;
      int revert = 0;
      XGetInputFocus(d, &focus, &revert);
      return focus != None && focus != PointerRoot && client_of(c, d, focus) == w_;
    };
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
    if (!done) {
      EventWait how;
      how.deadline = std::chrono::steady_clock::now() + kActivationWait;
      (void)read_events(d, how, [&](XEvent& ev) {
        if (ev.type == DestroyNotify && ev.xdestroywindow.window == w_) return true;  // gone
        if ((ev.type == PropertyNotify && ev.xproperty.atom == active_atom) || ev.type == FocusIn) done = reached();
        return done;
      });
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
