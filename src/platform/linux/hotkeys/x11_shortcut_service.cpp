/*
 * Grabs shortcut keys on the root window of an X display and reports each press and release to the
 * shortcut's handler. `open` creates a dedicated event thread that alone uses the Xlib connection.
 * `register_shortcut` and `unregister_all` queue their work to that thread through `call`, which
 * wakes it via a pipe and blocks for the result. The thread reads key events and matches them
 * against `grabs`. Handlers run through the `Poster` when one was given, otherwise on the event
 * thread.
 */
#include "platform/linux/hotkeys/x11_shortcut_service.hpp"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; ours is a type.
#undef Status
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

namespace zemti {
namespace {

constexpr std::string_view kTarget = "zemti_lib::hotkey";
// Only these modifiers are compared when a press arrives; lock bits are masked off.
constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;
// Each shortcut is grabbed four times, once per combination of the Lock and Mod2 bits, so it fires
// whatever state those are in.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// Letters map to the lowercase keysyms, since X grabs by key code and the modifiers decide the
// case.
std::optional<KeySym> keysym_for(const std::string& key) {
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string::npos) {
    // "F12" gives XK_F1 + 11.
    return XK_F1 + (std::stoi(key.substr(1)) - 1);
  }
  // Only a seven-character name with the "Numpad" prefix is a digit, e.g. "Numpad5" gives XK_KP_0
  // + 5; "NumpadAdd" and the like fall through to the table.
  if (key.size() == 7 && key.rfind("Numpad", 0) == 0) return XK_KP_0 + (key[6] - '0');
  static const std::map<std::string, KeySym> named{
      {"Backquote", XK_grave},        {"Space", XK_space},           {"Enter", XK_Return},
      {"Tab", XK_Tab},                {"Escape", XK_Escape},         {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},          {"Insert", XK_Insert},         {"Home", XK_Home},
      {"End", XK_End},                {"PageUp", XK_Prior},          {"PageDown", XK_Next},
      {"ArrowUp", XK_Up},             {"ArrowDown", XK_Down},        {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},        {"Minus", XK_minus},           {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft}, {"BracketRight", XK_bracketright}, {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},    {"Quote", XK_apostrophe},      {"Comma", XK_comma},
      {"Period", XK_period},          {"Slash", XK_slash},           {"CapsLock", XK_Caps_Lock},
      {"NumLock", XK_Num_Lock},       {"ScrollLock", XK_Scroll_Lock}, {"PrintScreen", XK_Print},
      {"Pause", XK_Pause},            {"ContextMenu", XK_Menu},      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop}, {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev}, {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume}, {"AudioVolumeMute", XF86XK_AudioMute},
      {"NumpadAdd", XK_KP_Add},       {"NumpadSubtract", XK_KP_Subtract}, {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
  };
  auto it = named.find(key);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

// Our modifier bits to X masks: Alt is Mod1 and Super is Mod4.
unsigned x_modifiers(std::uint8_t mods) {
  unsigned m = 0;
  if (mods & kModShift) m |= ShiftMask;
  if (mods & kModControl) m |= ControlMask;
  if (mods & kModAlt) m |= Mod1Mask;
  if (mods & kModSuper) m |= Mod4Mask;
  return m;
}

// Xlib reports protocol errors through one process-wide handler. While a grab
// is checked, errors of this service's connection are recorded; errors of
// other connections go to the handler that was there before.
struct ErrorTrap {
  static std::mutex mu;
  static Display* display;
  static int last_error;
  static XErrorHandler previous;

  // Returning 0 keeps Xlib from treating the error as fatal; only the last error code of a check
  // is kept.
  static int handler(Display* d, XErrorEvent* e) {
    if (d == display) {
      last_error = e->error_code;
      return 0;
    }
    return previous ? previous(d, e) : 0;
  }
};
std::mutex ErrorTrap::mu;
Display* ErrorTrap::display = nullptr;
int ErrorTrap::last_error = 0;
XErrorHandler ErrorTrap::previous = nullptr;

}  // namespace

struct X11ShortcutService::Impl {
  Display* display = nullptr;
  Window root = 0;
  Poster post;
  // `call` and the destructor write to wake[1]; the event thread polls wake[0] alongside the X
  // connection.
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
  std::vector<Grab> grabs;            // touched on the event thread only
  // Maps a key code to its index in `grabs`; cleared together with `grabs`, so a stored index
  // names a live grab.
  std::map<KeyCode, std::size_t> down;  // keys whose press was delivered

  // The thread is joined before the display is closed, so it never touches a closed connection.
  ~Impl() {
    stopping = true;
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    if (display) XCloseDisplay(display);
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  // Runs `fn` on the event thread and waits for its result.
  template <class F>
  auto call(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // The task sits in a shared_ptr because a std::function must be copyable and a packaged_task
    // is not.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
    auto fut = task->get_future();
    {
      std::lock_guard lock(queue_mu);
      queue.emplace_back([task] { (*task)(); });
    }
    (void)!::write(wake[1], "x", 1);
    // Blocks until the event thread has run `fn`, and rethrows whatever `fn` threw; called from
    // the event thread itself it would wait forever.
    return fut.get();
  }

  // All four lock variants are released for each grab, and XSync makes the server act on them
  // before returning.
  void ungrab_all() {
    for (const auto& g : grabs) {
      for (unsigned v : kLockVariants) XUngrabKey(display, g.keycode, g.mods | v, root);
    }
    grabs.clear();
    down.clear();
    XSync(display, False);
  }

  Status grab(const Shortcut& shortcut, ShortcutHandler handler) {
    auto sym = keysym_for(shortcut.key);
    if (!sym) return err(fmt::format("key \"{}\" is not known on X11", shortcut.key));
    KeyCode code = XKeysymToKeycode(display, *sym);
    if (code == 0) return err(fmt::format("key \"{}\" has no key code on this keyboard", shortcut.key));
    unsigned mods = x_modifiers(shortcut.modifiers);
    int error = 0;
    {
      std::lock_guard lock(ErrorTrap::mu);
      // Flushes earlier requests first, so their errors are not taken for errors of this grab.
      XSync(display, False);
      ErrorTrap::display = display;
      ErrorTrap::last_error = 0;
      // ErrorTrap::mu serialises the swap of the process-wide handler between services.
      ErrorTrap::previous = XSetErrorHandler(ErrorTrap::handler);
      for (unsigned v : kLockVariants) {
        XGrabKey(display, code, mods | v, root, False, GrabModeAsync, GrabModeAsync);
      }
      // Makes the server answer all four grabs, so any error has reached the handler before
      // `last_error` is read.
      XSync(display, False);
      error = ErrorTrap::last_error;
      if (error) {
        // If any variant failed, all four are undone, leaving no partial grab.
        for (unsigned v : kLockVariants) XUngrabKey(display, code, mods | v, root);
        XSync(display, False);
      }
      XSetErrorHandler(ErrorTrap::previous);
      ErrorTrap::display = nullptr;
    }
    // BadAccess means another client already holds the key and modifiers.
    if (error == BadAccess) return err("the key combination is already taken by another application");
    if (error) return err(fmt::format("the X server refused the key grab (error {})", error));
    grabs.push_back({code, mods, shortcut, std::make_shared<ShortcutHandler>(std::move(handler))});
    return {};
  }

  // The handler travels in a shared_ptr, so a posted call still runs after its grab has been
  // released.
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
      // Ctrl+Shift+A pressed with Caps Lock on has state Lock|Control|Shift, which masks to
      // Control|Shift and matches that grab.
      unsigned state = ev.xkey.state & kRelevantMods;
      for (std::size_t i = 0; i < grabs.size(); ++i) {
        if (grabs[i].keycode == ev.xkey.keycode && grabs[i].mods == state) {
          down[grabs[i].keycode] = i;
          ZLOG_DEBUG(kTarget, "Shortcut pressed: {}", grabs[i].shortcut.key);
          deliver(grabs[i].handler, grabs[i].shortcut, ShortcutState::Pressed);
          return;
        }
      }
    } else if (ev.type == KeyRelease) {
      // Modifiers may be let go first, so a release is matched by key alone.
      auto it = down.find(static_cast<KeyCode>(ev.xkey.keycode));
      // Guards against an index that no longer names a grab.
      if (it == down.end() || it->second >= grabs.size()) return;
      auto& g = grabs[it->second];
      down.erase(it);
      deliver(g.handler, g.shortcut, ShortcutState::Released);
    }
  }

  // Each pass drains the X events, then runs the queued tasks. After work it loops at once rather
  // than polling. Otherwise it sleeps in poll on both descriptors, at most 500 ms, so `stopping`
  // is seen even without a wake byte.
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
        // The pipe is non-blocking, so this read only empties the wake bytes gathered so far.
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
  // An empty name lets Xlib use the DISPLAY environment variable.
  impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl->display) return err("cannot open the X display");
  impl->root = DefaultRootWindow(impl->display);
  impl->post = std::move(post);
  Bool supported = False;
  // A held key then yields repeated presses with no synthetic releases between them, so Released
  // comes once, when the key is let go.
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err("cannot create the wake pipe");
  Impl* raw = impl.get();
  // The raw pointer stays valid because Impl's destructor joins the thread before the object goes.
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<X11ShortcutService>(new X11ShortcutService(std::move(impl)));
}

Status X11ShortcutService::unregister_all() {
  impl_->call([this] { impl_->ungrab_all(); });
  return {};
}

Status X11ShortcutService::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
  // Capturing by reference holds because `call` does not return until the lambda has run.
  return impl_->call([&] { return impl_->grab(shortcut, std::move(handler)); });
}

}  // namespace zemti
