#include "platform/linux/x11/x11_shortcut_service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace

struct X11ShortcutService::Impl {
  Display* display = nullptr;
  Window root = 0;
  Poster post;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};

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
  // The key and modifiers of the press delivered last, until they are seen up.
  std::optional<std::pair<KeyCode, unsigned>> pressed;

  ~Impl() {
    x11::set_key_grabs(this, {});
    stopping = true;
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    if (display) {
      XCloseDisplay(display);
      x11::forget(display);
    }
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Runs `fn` on the event thread and waits for its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lock(queue_mu);
      queue.emplace_back([task] { (*task)(); });
    }
    (void)!::write(wake[1], "x", 1);
    return fut.get();
  }

  void ungrab_all() {
    x11::ErrorTrap trap(display);
    for (const auto& g : grabs) {
      for (unsigned v : kLockVariants) XUngrabKey(display, g.keycode, g.mods | v, root);
    }
    grabs.clear();
    down.clear();
    pressed.reset();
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
          pressed = std::make_pair(grabs[i].keycode, grabs[i].mods);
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
      down.erase(it);
      deliver(g.handler, g.shortcut, ShortcutState::Released);
    }
  }

  // Whether the server has the last pressed key, or a key of one of its
  // modifiers, down now.
  bool pressed_held() {
    if (!pressed) return false;
    x11::ErrorTrap trap(display);
    char keys[32] = {};
    XQueryKeymap(display, keys);
    auto is_down = [&](KeyCode code) { return code != 0 && (keys[code / 8] >> (code % 8)) & 1; };
    bool held = is_down(pressed->first);
    if (!held && pressed->second) {
      if (XModifierKeymap* map = XGetModifierMapping(display)) {
        for (int mod = 0; mod < 8 && !held; ++mod) {
          if (!(pressed->second & (1u << mod))) continue;
          for (int k = 0; k < map->max_keypermod && !held; ++k)
            held = is_down(map->modifiermap[mod * map->max_keypermod + k]);
        }
        XFreeModifiermap(map);
      }
    }
    (void)trap.sync();
    if (!held) pressed.reset();
    return held;
  }

  void run() {
    int xfd = ConnectionNumber(display);
    while (!stopping) {
      while (XPending(display)) {
        XEvent ev;
        XNextEvent(display, &ev);
        on_event(ev);
      }
      std::deque<std::function<void()>> work;
      {
        std::lock_guard lock(queue_mu);
        work.swap(queue);
      }
      for (auto& w : work) w();
      if (!work.empty()) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, 500) > 0 && (fds[1].revents & POLLIN)) {
        char buf[64];
        (void)!::read(wake[0], buf, sizeof buf);
      }
    }
  }
};

X11ShortcutService::X11ShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11ShortcutService::~X11ShortcutService() = default;

Result<std::unique_ptr<X11ShortcutService>> X11ShortcutService::open(const std::string& display_name, Poster post) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl->display) return err("cannot open the X display");
  x11::adopt(impl->display);
  impl->root = DefaultRootWindow(impl->display);
  impl->post = std::move(post);
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err("cannot create the wake pipe");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11ShortcutService>(new X11ShortcutService(std::move(impl)));
}

Status X11ShortcutService::unregister_all() {
  impl_->call([this] { impl_->ungrab_all(); });
  return {};
}

bool X11ShortcutService::pressed_keys_held() {
  return impl_->call([this] { return impl_->pressed_held(); });
}

Status X11ShortcutService::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  return impl_->call([&] { return impl_->grab(shortcut, std::move(handler)); });
}

}  // namespace zemti

namespace zemti::platform {

Result<std::unique_ptr<ShortcutService>> open_shortcut_service(Poster post) {
  auto opened = X11ShortcutService::open("", std::move(post));
  if (!opened) return err(opened.error());
  return std::unique_ptr<ShortcutService>(std::move(opened).value());
}

}  // namespace zemti::platform
