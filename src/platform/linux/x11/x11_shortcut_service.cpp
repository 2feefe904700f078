#include "platform/linux/x11/x11_shortcut_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_event_wait.hpp"
#include "platform/linux/x11/x11_key_registry.hpp"
#include "platform/linux/x11/x11_keysyms.hpp"

namespace zemti {
namespace {

constexpr std::string_view kTarget = "zemti_lib::hotkey";
constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

unsigned x_modifiers(std::uint8_t mods) {
  unsigned m = 0;
  if (mods & kModShift) m |= ShiftMask;
  if (mods & kModControl) m |= ControlMask;
  if (mods & kModAlt) m |= Mod1Mask;
  if (mods & kModSuper) m |= Mod4Mask;
  return m;
}

// How long a call waits for the event thread to carry it out; past it the
// call fails (a thread that no longer runs, a server that does not answer).
constexpr auto kCallBound = std::chrono::seconds(2);

// The connection is gone (the server ended): noted here, so that the event
// thread ends itself instead of Xlib ending the process.
void on_io_error_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

struct X11ShortcutService::Impl {
  Display* display = nullptr;
  Window root = 0;
  Poster post;
  LostHandler on_lost;
  int xkb_event = -1;  // the Xkb extension's event type
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};
  std::atomic<bool> ended{false};  // the event thread has left its loop

  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;

  struct Grab {
    KeyCode keycode;
    unsigned mods;
    Shortcut shortcut;
    std::shared_ptr<ShortcutHandler> handler;
  };
  std::vector<Grab> grabs;              // touched on the event thread only
  std::map<KeyCode, std::size_t> down;  // keys whose press was delivered

  // The hotkey pressed last while any of its keys is down: written on the
  // event thread, waited for by the typing side. Lock order: `release_mu`
  // is taken alone, never while `queue_mu` is held.
  std::mutex release_mu;
  std::condition_variable released;
  struct Pressed {
    KeyCode keycode;
    unsigned mods;
    bool key_down;
  };
  std::optional<Pressed> pressed;

  ~Impl() {
    x11::set_key_grabs(this, {});
    stopping = true;
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    if (display) {
      // A lost connection cannot be closed safely; it is left behind.
      if (!lost) XCloseDisplay(display);
      x11::forget(display);
    }
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Runs `fn` on the event thread and waits for its result, `kCallBound` at
  // most: none when the thread did not get to it in time (or has ended).
  template <class F>
  auto call(F fn) -> std::optional<decltype(fn())> {
    using R = decltype(fn());
    if (ended) return std::nullopt;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lock(queue_mu);
      queue.emplace_back([task] { (*task)(); });
    }
    (void)!::write(wake[1], "x", 1);
    if (fut.wait_for(kCallBound) != std::future_status::ready) return std::nullopt;
    try {
      return fut.get();
    } catch (const std::future_error&) {
      return std::nullopt;  // dropped: the thread ended first
    }
  }

  void set_pressed(std::optional<Pressed> p) {
    {
      std::lock_guard lock(release_mu);
      pressed = p;
    }
    if (!p) released.notify_all();
  }

  // The pressed hotkey's key is up: it counts as released once none of its
  // modifiers is held either (`base_mods`: the modifiers of keys down now).
  void check_released(unsigned base_mods) {
    std::optional<Pressed> p;
    {
      std::lock_guard lock(release_mu);
      p = pressed;
    }
    if (p && !p->key_down && (p->mods & base_mods) == 0) set_pressed(std::nullopt);
  }

  unsigned base_modifiers() {
    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return 0;
    return state.base_mods;
  }

  void ungrab_all() {
    x11::ErrorTrap trap(display);
    for (const auto& g : grabs) {
      for (unsigned v : kLockVariants) XUngrabKey(display, g.keycode, g.mods | v, root);
    }
    grabs.clear();
    down.clear();
    set_pressed(std::nullopt);
    x11::set_key_grabs(this, {});
    if (auto error = trap.sync())
      ZLOG_WARN(kTarget, "Releasing the shortcuts failed: {}", x11::describe(display, *error));
  }

  Status grab(const Shortcut& shortcut, ShortcutHandler handler) {
    auto sym = x11::keysym_for_key(shortcut.key);
    if (!sym) return err(fmt::format("key \"{}\" is not known on X11", shortcut.key));
    KeyCode code = x11::keycode_for(display, *sym);
    if (code == 0) return err(fmt::format("key \"{}\" has no key code on this keyboard", shortcut.key));
    unsigned mods = x_modifiers(shortcut.modifiers);
    int error = 0;
    {
      x11::ErrorTrap trap(display);
      for (unsigned v : kLockVariants) {
        XGrabKey(display, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
      }
      if (auto failed = trap.sync()) {
        error = failed->code;
        for (unsigned v : kLockVariants) XUngrabKey(display, code, mods | v, root);
      }
    }
    if (error == BadAccess) return err("the key combination is already taken by another application");
    if (error) return err(fmt::format("the X server refused the key grab (error {})", error));
    grabs.push_back({code, mods, shortcut, std::make_shared<ShortcutHandler>(std::move(handler))});
    publish();
    return {};
  }

  // Tells the typer which combinations are ours, so that it sends their
  // characters another way.
  void publish() {
    std::vector<x11::KeyGrab> held;
    for (const auto& g : grabs) held.push_back({g.keycode, g.mods});
    x11::set_key_grabs(this, std::move(held));
  }

  void deliver(std::shared_ptr<ShortcutHandler> h, Shortcut s, ShortcutState st) {
    auto run = [h = std::move(h), s = std::move(s), st] { (*h)(s, st); };
    if (post) {
      post(std::move(run));
    } else {
      run();
    }
  }

  void on_event(const XEvent& ev) {
    if (ev.type == KeyPress) {
      unsigned state = ev.xkey.state & kRelevantMods;
      for (std::size_t i = 0; i < grabs.size(); ++i) {
        if (grabs[i].keycode == ev.xkey.keycode && grabs[i].mods == state) {
          down[grabs[i].keycode] = i;
          set_pressed(Pressed{grabs[i].keycode, grabs[i].mods, true});
          ZLOG_DEBUG(kTarget, "Shortcut pressed: {}", grabs[i].shortcut.key);
          deliver(grabs[i].handler, grabs[i].shortcut, ShortcutState::Pressed);
          return;
        }
      }
    } else if (ev.type == KeyRelease) {
      // Modifiers may be let go first, so a release is matched by key alone.
      auto it = down.find(static_cast<KeyCode>(ev.xkey.keycode));
      if (it == down.end() || it->second >= grabs.size()) return;
      auto& g = grabs[it->second];
      const KeyCode code = it->first;
      down.erase(it);
      bool was_pressed = false;
      {
        std::lock_guard lock(release_mu);
        if (pressed && pressed->keycode == code) {
          pressed->key_down = false;
          was_pressed = true;
        }
      }
      if (was_pressed) check_released(base_modifiers());
      deliver(g.handler, g.shortcut, ShortcutState::Released);
    } else if (ev.type == xkb_event) {
      // Modifier keys go up after the grab has ended, so their releases go
      // to the focused window; the keyboard's state changes reach us here.
      const auto& xkb = reinterpret_cast<const XkbEvent&>(ev);
      if (xkb.any.xkb_type == XkbStateNotify) check_released(xkb.state.base_mods);
    }
  }

  // Looks at the server's keys once, for a release that was not seen (the
  // grabs were replaced while the key was down): the last pressed key and the
  // keys of its modifiers.
  void confirm_pressed() {
    std::optional<Pressed> p;
    {
      std::lock_guard lock(release_mu);
      p = pressed;
    }
    if (!p) return;
    x11::ErrorTrap trap(display);
    char keys[32] = {};
    XQueryKeymap(display, keys);
    auto is_down = [&](KeyCode code) { return code != 0 && (keys[code / 8] >> (code % 8)) & 1; };
    bool held = is_down(p->keycode);
    if (!held && p->mods) {
      if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int mod = 0; mod < 8 && !held; ++mod) {
          if (!(p->mods & (1u << mod))) continue;
          for (int k = 0; k < map->max_keypermod && !held; ++k)
            held = is_down(map->modifiermap[mod * map->max_keypermod + k]);
        }
        XFreeModifiermap(map);
      }
    }
    (void)trap.sync();
    if (!held) {
      std::lock_guard lock(release_mu);
      // Only the press looked at: a newer one stays.
      if (pressed && pressed->keycode == p->keycode && pressed->mods == p->mods) pressed.reset();
    } else if (!is_down(p->keycode)) {
      std::lock_guard lock(release_mu);
      if (pressed && pressed->keycode == p->keycode) pressed->key_down = false;
    }
    released.notify_all();
  }

  bool wait_released(std::chrono::milliseconds bound) {
    {
      std::lock_guard lock(release_mu);
      if (!pressed) return true;
    }
    // One look at the server, then the events tell the rest.
    {
      std::lock_guard lock(queue_mu);
      queue.emplace_back([this] { confirm_pressed(); });
    }
    (void)!::write(wake[1], "x", 1);
    std::unique_lock lock(release_mu);
    return released.wait_for(lock, bound, [&] { return !pressed || ended.load(); }) && !pressed;
  }

  void run() {
    pthread_setname_np(pthread_self(), "zemti-shortcuts");
    // Asleep on the connection until the server sends something or a call
    // arrives; calls run between events.
    x11::EventWait how;
    how.wake_fd = wake[0];
    how.done = [this] { return lost || stopping; };
    while (!stopping && !lost) {
      const x11::WaitEnd end = x11::read_events(display, how, [this](XEvent& ev) {
        on_event(ev);
        return false;
      });
      if (end == x11::WaitEnd::Woken) {
        char buf[64];
        (void)!::read(wake[0], buf, sizeof buf);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(queue_mu);
        work.swap(queue);
      }
      for (auto& w : work) w();
    }
    ended = true;
    {
      // Calls queued meanwhile are dropped: their callers stop waiting now.
      std::lock_guard lock(queue_mu);
      queue.clear();
    }
    {
      std::lock_guard lock(release_mu);
      pressed.reset();
    }
    released.notify_all();
    if (lost && !stopping) {
      ZLOG_ERROR(kTarget, "The connection to the X display was lost: the global shortcuts end");
      if (on_lost) on_lost();
    }
  }
};

X11ShortcutService::X11ShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ShortcutService::~X11ShortcutService() = default;

Result<std::unique_ptr<X11ShortcutService>> X11ShortcutService::open(const std::string& display_name, Poster post,
                                                                     LostHandler on_lost) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl->display) return err("cannot open the X display");
  x11::adopt(impl->display);
  XSetIOErrorExitHandler(impl->display, on_io_error_exit, &impl->lost);
  impl->root = DefaultRootWindow(impl->display);
  impl->post = std::move(post);
  impl->on_lost = std::move(on_lost);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(impl->display, &opcode, &event_base, &error_base, &major, &minor)) {
    impl->xkb_event = event_base;
    XkbSelectEventDetails(impl->display, XkbUseCoreKbd, XkbStateNotify, XkbModifierBaseMask, XkbModifierBaseMask);
  }
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err("cannot create the wake pipe");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11ShortcutService>(new X11ShortcutService(std::move(impl)));
}

Status X11ShortcutService::unregister_all() {
  Impl* impl = impl_.get();
  if (!impl->call([impl] {
        impl->ungrab_all();
        return true;
      })) {
    return err("the shortcut thread did not answer");
  }
  return {};
}

bool X11ShortcutService::wait_pressed_keys_released(std::chrono::milliseconds bound) {
  return impl_->wait_released(bound);
}

Status X11ShortcutService::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  Impl* impl = impl_.get();
  // Carried by value: a call past its bound may still run later.
  auto done = impl->call(
      [impl, shortcut, handler = std::move(handler)]() mutable { return impl->grab(shortcut, std::move(handler)); });
  if (!done) return err("the shortcut thread did not answer");
  return std::move(*done);
}

}  // namespace zemti

namespace zemti::platform {

Result<std::unique_ptr<ShortcutService>> open_shortcut_service(Poster post, std::function<void()> on_lost) {
  auto opened = X11ShortcutService::open("", std::move(post), std::move(on_lost));
  if (!opened) return err(opened.error());
  return std::unique_ptr<ShortcutService>(std::move(opened).value());
}

}  // namespace zemti::platform
