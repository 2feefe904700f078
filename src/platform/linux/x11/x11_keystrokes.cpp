#include "platform/linux/x11/x11_keystrokes.hpp"

#include <poll.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/text.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_key_registry.hpp"
#include "platform/linux/x11/x11_keysyms.hpp"

namespace zemti::x11 {

namespace {

// Flush the queued fake events to the server every so many characters, so a
// long text never floods its input queue.
constexpr std::size_t kSyncEvery = 32;

// How long a text that needs spare key codes bound anew waits for the windows
// that got keys with their old meanings to answer a ping. A window that does
// not answer in time keeps those codes as they are, and the text goes by the
// paste path.
constexpr auto kReadWait = std::chrono::seconds(2);
// The same wait when the program ends; the codes are put back after it
// whatever the answer.
constexpr auto kReadWaitAtExit = std::chrono::milliseconds(500);

bool has_xtest(Display* d) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  return XTestQueryExtension(d, &event_base, &error_base, &major, &minor);
}

// The keysym typed for one character; none for control characters without
// a key.
std::optional<KeySym> keysym_of(std::string_view text, std::size_t& pos) {
  auto [cp, len] = text::decode_utf8(text, pos);
  pos += len;
  if (cp == '\n') return XK_Return;
  if (cp == '\r') {
    if (pos < text.size() && text[pos] == '\n') return std::nullopt;  // CR LF is one line break
    return XK_Return;
  }
  if (cp == '\t') return XK_Tab;
  if (cp < 0x20 || cp == 0x7f) return std::nullopt;  // other control characters have no key
  return keysym_for_char(cp);
}

bool is_mapping_notice(const XEvent& ev, int xkb_event) {
  return ev.type == MappingNotify || (xkb_event >= 0 && ev.type == xkb_event);
}

// The client window that reads the keys sent now: the one with the input
// focus, or the top-level window it belongs to. None when keys go nowhere.
Window key_reader(Display* d, Atom wm_protocols, Atom wm_state) {
  ErrorTrap trap(d);
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  const Window root = DefaultRootWindow(d);
  if (focus == PointerRoot) {
    Window r = None, child = None;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
    focus = child;
  }
  if (focus == None || focus == root) return None;
  auto has = [&](Window w, Atom property) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool found = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &type, &format, &n, &after,
                                          &data) == Success &&
                       type != None;
    if (data) XFree(data);
    return found;
  };
  // Up to the window that speaks the window manager protocols.
  Window top = focus;
  for (Window w = focus; w != None && w != root;) {
    if (has(w, wm_protocols)) return w;
    top = w;
    Window r = None, parent = None, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &r, &parent, &children, &n)) break;
    if (children) XFree(children);
    w = parent;
  }
  // The focus is on a window manager's frame: its client window.
  std::vector<Window> level{top};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<Window> next;
    for (Window w : level) {
      if (has(w, wm_state)) return w;
      Window r = None, parent = None, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(d, w, &r, &parent, &children, &n) && children) {
        next.insert(next.end(), children, children + n);
        XFree(children);
      }
    }
    level = std::move(next);
  }
  (void)trap.sync();
  return top;
}

// Key codes of the keymap and the spare key codes this typer binds. Shared
// by all synthesizers of one adapter, so that a binding lives on from one
// text to the next and is reused while it is needed.
struct Keymap {
  struct Key {
    KeyCode code;
    bool shift;
  };
  struct Spare {
    KeySym sym = NoSymbol;       // what we bound it to; NoSymbol: empty, as we found it
    std::set<Window> readers;    // got keys with this meaning and may not have read them yet
    std::uint64_t last_use = 0;  // the typer's clock at the last text that used it
  };
  std::map<KeySym, Key> keys;       // the layout's own keys
  std::map<KeyCode, Spare> spares;  // codes the keymap leaves empty, and the ones we bound
  std::map<KeySym, KeyCode> bound;  // the reverse of the bound spares
  std::uint64_t clock = 0;
  long ping_token = 0x5a000000;
  bool loaded = false;
  Display* display = nullptr;  // the connection it was loaded from
  int xkb_event = -1;          // the keyboard extension's event type there
  Atom wm_protocols = None, wm_state = None, net_wm_ping = None;

  bool ours(KeyCode code) const {
    auto it = spares.find(code);
    return it != spares.end() && it->second.sym != NoSymbol;
  }

  void load(Display* d) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms) return;
    keys.clear();
    std::map<KeyCode, Spare> next;
    for (int code = min; code <= max; ++code) {
      const auto kc = static_cast<KeyCode>(code);
      const KeySym* row = syms + (code - min) * per;
      if (ours(kc)) {
        if (row[0] == spares[kc].sym) {
          next[kc] = spares[kc];
          continue;
        }
        // Another client or a new layout gave it a meaning of its own.
        bound.erase(spares[kc].sym);
        spares.erase(kc);
      }
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (row[i] != NoSymbol) empty = false;
      if (empty) {
        auto it = spares.find(kc);
        next[kc] = it != spares.end() ? it->second : Spare{};
        continue;
      }
      for (int level = 0; level < 2 && level < per; ++level) {
        if (row[level] != NoSymbol) keys.emplace(row[level], Key{kc, level == 1});
      }
      // A one-column entry of a letter stands for both cases.
      if (per >= 2 && row[1] == NoSymbol && row[0] != NoSymbol) {
        KeySym lower = 0, upper = 0;
        XConvertCase(row[0], &lower, &upper);
        if (upper != lower) keys.emplace(upper, Key{kc, true});
      }
    }
    XFree(syms);
    spares = std::move(next);
    loaded = true;
  }

  // Takes in the server's keyboard mapping notices and loads the keymap
  // again when they tell of a change that is not ours: another client bound
  // keys, or a new keyboard description came in (the server also sends one
  // when the events switch to another source device, with our bindings
  // kept; a new layout drops them). Our own bindings of spare codes send
  // notices too; those are skipped.
  void follow_changes(Display* d) {
    if (d != display) {
      // A new connection (the old one was lost): nothing of ours is bound on
      // it, and it has to ask for the notices.
      *this = Keymap();
      display = d;
      watch(d);
    }
    bool fresh_layout = false;
    XEvent ev;
    while (xkb_event >= 0 && XCheckTypedEvent(d, xkb_event, &ev)) {
      if (reinterpret_cast<const XkbEvent&>(ev).any.xkb_type == XkbNewKeyboardNotify) fresh_layout = true;
    }
    while (XCheckTypedEvent(d, MappingNotify, &ev)) {
      const XMappingEvent& m = ev.xmapping;
      if (m.request != MappingKeyboard) continue;
      for (int code = m.first_keycode; code < m.first_keycode + m.count; ++code) {
        if (!ours(static_cast<KeyCode>(code))) loaded = false;
      }
    }
    if (fresh_layout) loaded = false;
    if (!loaded) load(d);
  }

  // Asks for the mapping notices. A client that uses the keyboard extension
  // (every Xlib client does) gets the core ones only for the kinds of change
  // it selected there, and none for a new layout.
  void watch(Display* d) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_event = -1;
    wm_protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    wm_state = XInternAtom(d, "WM_STATE", False);
    net_wm_ping = XInternAtom(d, "_NET_WM_PING", False);
    if (!XkbQueryExtension(d, &opcode, &xkb_event, &error, &major, &minor)) return;
    const unsigned long mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, mask, mask);
  }

  std::optional<KeyCode> code_of(KeySym sym) const {
    auto it = keys.find(sym);
    if (it == keys.end() || it->second.shift) return std::nullopt;
    return it->second.code;
  }

  // Gives spare codes their meanings (NoSymbol: empty again) in one request
  // of the keyboard extension, so that the other clients get one mapping
  // notice for all of them and look the keymap up once (some, such as window
  // managers, reload their whole input method state on each notice). The
  // keys between the codes are sent back unchanged.
  static void apply(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& changes) {
    if (changes.empty()) return;
    XkbDescPtr xkb = XkbGetMap(d, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
      for (auto [code, sym] : changes) {
        KeySym row[2] = {sym, sym};
        XChangeKeyboardMapping(d, code, 2, row, 1);
      }
      return;
    }
    XkbMapChangesRec mc{};
    KeyCode lo = changes.front().first, hi = lo;
    for (auto [code, sym] : changes) {
      lo = std::min(lo, code);
      hi = std::max(hi, code);
      if (sym == NoSymbol) {
        XkbChangeTypesOfKey(xkb, code, 0, XkbGroup1Mask, nullptr, &mc);
      } else {
        int type = XkbOneLevelIndex;
        XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, &type, &mc);
        if (KeySym* syms = XkbResizeKeySyms(xkb, code, 1)) syms[0] = sym;
      }
    }
    mc.changed = XkbKeySymsMask;
    mc.first_key_sym = lo;
    mc.num_key_syms = static_cast<unsigned char>(hi - lo + 1);
    XkbChangeMap(d, xkb, &mc);
    XkbFreeKeyboard(xkb, 0, True);
  }

  void bind(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& bindings) {
    for (auto [code, sym] : bindings) {
      Spare& s = spares[code];
      if (s.sym != NoSymbol) bound.erase(s.sym);
      s.sym = sym;
      s.readers.clear();
      bound[sym] = code;
    }
    apply(d, bindings);
  }

  void unbind_all(Display* d) {
    std::vector<std::pair<KeyCode, KeySym>> empty;
    for (auto& [code, s] : spares) {
      if (s.sym == NoSymbol) continue;
      empty.emplace_back(code, NoSymbol);
      s = Spare{};
    }
    bound.clear();
    apply(d, empty);
  }

  std::set<KeyCode> bound_codes() const {
    std::set<KeyCode> out;
    for (const auto& [sym, code] : bound) out.insert(code);
    return out;
  }

  // Spare codes that may take a new meaning now, none of `taken`: empty ones
  // first, then bound ones whose keys have all been read, least recently
  // used first.
  std::vector<KeyCode> free_codes(const std::set<KeyCode>& taken) const {
    std::vector<KeyCode> empty, quiet;
    for (const auto& [code, s] : spares) {
      if (taken.count(code)) continue;
      if (s.sym == NoSymbol) {
        empty.push_back(code);
      } else if (s.readers.empty()) {
        quiet.push_back(code);
      }
    }
    std::stable_sort(quiet.begin(), quiet.end(),
                     [&](KeyCode a, KeyCode b) { return spares.at(a).last_use < spares.at(b).last_use; });
    empty.insert(empty.end(), quiet.begin(), quiet.end());
    return empty;
  }

  // Pings the windows that may not have read keys sent through the bound
  // spare codes (but none of `taken`) and waits up to `wait` for their
  // answers. Those that answered or are gone stop being readers.
  void confirm_reads(Display* d, const std::set<KeyCode>& taken, std::chrono::milliseconds wait) {
    std::set<Window> windows;
    for (const auto& [code, s] : spares)
      if (!taken.count(code)) windows.insert(s.readers.begin(), s.readers.end());
    if (windows.empty()) return;
    const std::set<Window> done = ping(d, windows, wait);
    for (auto& [code, s] : spares) {
      for (Window w : done) s.readers.erase(w);
    }
  }

  // Pings `windows` and waits up to `wait` for their answers. A window
  // answers after it has handled every event before the ping; a window that
  // is gone reads nothing more. Returns both kinds; a window that does not
  // answer pings, or not in time, is not among them.
  std::set<Window> ping(Display* d, const std::set<Window>& windows, std::chrono::milliseconds wait) {
    std::set<Window> done;
    if (windows.empty()) return done;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes root_attrs{};
    XGetWindowAttributes(d, root, &root_attrs);
    // The answers are sent to the root window for its substructure listeners.
    XSelectInput(d, root, root_attrs.your_event_mask | SubstructureNotifyMask);
    std::map<Window, long> waiting;
    for (Window w : windows) {
      ErrorTrap trap(d);
      Atom* protocols = nullptr;
      int n = 0;
      bool ping = false;
      if (XGetWMProtocols(d, w, &protocols, &n)) {
        ping = std::find(protocols, protocols + n, net_wm_ping) != protocols + n;
        XFree(protocols);
      }
      if (trap.sync()) {
        done.insert(w);  // gone
        continue;
      }
      if (!ping) continue;
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = wm_protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = static_cast<long>(net_wm_ping);
      ev.xclient.data.l[1] = ++ping_token;
      ev.xclient.data.l[2] = static_cast<long>(w);
      XSendEvent(d, w, False, NoEventMask, &ev);
      if (trap.sync()) {
        done.insert(w);
      } else {
        waiting[w] = ping_token;
      }
    }
    std::vector<XEvent> notices;  // kept for follow_changes
    auto take = [&](XEvent& ev) {
      if (is_mapping_notice(ev, xkb_event)) {
        notices.push_back(ev);
      } else if (ev.type == ClientMessage && ev.xclient.message_type == wm_protocols &&
                 static_cast<Atom>(ev.xclient.data.l[0]) == net_wm_ping) {
        const auto w = static_cast<Window>(ev.xclient.data.l[2]);
        auto it = waiting.find(w);
        if (it != waiting.end() && it->second == ev.xclient.data.l[1]) {
          waiting.erase(it);
          done.insert(w);
        }
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!waiting.empty()) {
      while (!waiting.empty() && XPending(d)) {
        XEvent ev;
        XNextEvent(d, &ev);
        take(ev);
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (waiting.empty() || left.count() <= 0) break;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
    }
    XSelectInput(d, root, root_attrs.your_event_mask);
    XSync(d, False);
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      take(ev);
    }
    for (auto it = notices.rbegin(); it != notices.rend(); ++it) XPutBackEvent(d, &*it);
    return done;
  }
};

struct Shared {
  std::shared_ptr<Connection> connection;
  std::mutex mu;
  Keymap keymap;
  bool closed = false;

  void publish() { set_bound_spare_codes(this, keymap.bound_codes()); }

  // Waits a little for the windows that got keys through spare codes, then
  // puts every bound code back.
  Status restore() {
    if (keymap.bound.empty()) return {};
    Status done = connection->run([&](Display* d) {
      if (d != keymap.display) return;  // a new connection: nothing of ours is bound there
      keymap.confirm_reads(d, {}, kReadWaitAtExit);
      keymap.unbind_all(d);
    });
    keymap.bound.clear();
    for (auto& [code, s] : keymap.spares) s = Keymap::Spare{};
    publish();
    return done;
  }

  ~Shared() {
    std::lock_guard lock(mu);
    (void)restore();
  }
};

void tap(Display* d, KeyCode code) {
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
}

// The modifiers in force on the keyboard now (held and locked).
unsigned modifiers_now(Display* d) {
  Window r = None, child = None;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(d, DefaultRootWindow(d), &r, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & 0xff;
}

class X11Keystrokes final : public Keystrokes {
 public:
  explicit X11Keystrokes(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  TypingResult type_text(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return err("typing has ended: the program is closing");
    std::vector<KeySym> syms;
    for (std::size_t pos = 0; pos < text.size();) {
      if (auto sym = keysym_of(text, pos)) syms.push_back(*sym);
    }
    bool refused = false;
    Status sent = s_->connection->run([&](Display* d) {
      Keymap& km = s_->keymap;
      XSync(d, False);  // every mapping notice the server sent so far is in
      km.follow_changes(d);
      const auto shift = km.code_of(XK_Shift_L);
      const unsigned mods = modifiers_now(d);

      // The key of every character: the layout's own unless it is missing,
      // needs a Shift the keymap lacks, or is one of our shortcuts; else a
      // spare code bound to the character.
      std::map<KeySym, Keymap::Key> keys;
      std::vector<KeySym> needs_spare;
      std::set<KeyCode> taken;
      for (KeySym sym : syms) {
        if (keys.count(sym)) continue;
        auto own = km.keys.find(sym);
        if (own != km.keys.end() && (!own->second.shift || shift) &&
            !key_grabbed(own->second.code, mods | (own->second.shift ? ShiftMask : 0))) {
          keys[sym] = own->second;
        } else if (auto b = km.bound.find(sym); b != km.bound.end()) {
          keys[sym] = Keymap::Key{b->second, false};
          taken.insert(b->second);
        } else if (std::find(needs_spare.begin(), needs_spare.end(), sym) == needs_spare.end()) {
          needs_spare.push_back(sym);
        }
      }
      if (!needs_spare.empty()) {
        if (km.spares.size() < taken.size() + needs_spare.size()) {
          refused = true;
          return;
        }
        auto codes = km.free_codes(taken);
        if (codes.size() < needs_spare.size()) {
          km.confirm_reads(d, taken, kReadWait);
          codes = km.free_codes(taken);
        }
        if (codes.size() < needs_spare.size()) {
          refused = true;
          return;
        }
        // Every new binding is made, and has reached the server, before the
        // first key of the text.
        std::vector<std::pair<KeyCode, KeySym>> bindings;
        for (std::size_t i = 0; i < needs_spare.size(); ++i) {
          bindings.emplace_back(codes[i], needs_spare[i]);
          keys[needs_spare[i]] = Keymap::Key{codes[i], false};
          taken.insert(codes[i]);
        }
        km.bind(d, bindings);
        XSync(d, False);
        s_->publish();
      }

      const Window reader = key_reader(d, km.wm_protocols, km.wm_state);
      ++km.clock;
      for (KeyCode code : taken) {
        Keymap::Spare& s = km.spares[code];
        s.last_use = km.clock;
        if (reader != None) s.readers.insert(reader);
      }
      std::size_t count = 0;
      for (KeySym sym : syms) {
        const Keymap::Key key = keys.at(sym);
        if (key.shift) {
          XTestFakeKeyEvent(d, *shift, True, CurrentTime);
          tap(d, key.code);
          XTestFakeKeyEvent(d, *shift, False, CurrentTime);
        } else {
          tap(d, key.code);
        }
        if (++count % kSyncEvery == 0) XSync(d, False);
      }
      XSync(d, False);
    });
    if (refused) {
      return TypingResult::too_many_characters(
          "the text needs keys for more characters than there are spare key codes free");
    }
    return sent;
  }

  Status key_event(PasteKey key, KeyDirection direction) override {
    std::lock_guard lock(s_->mu);
    std::optional<std::string> failure;
    Status sent = s_->connection->run([&](Display* d) {
      Keymap& km = s_->keymap;
      std::optional<KeyCode> code;
      if (key == PasteKey::Modifier) {
        code = km.code_of(XK_Control_L);
        if (!code) failure = "the keymap has no Control key";
      } else {
        code = km.code_of(XK_v);
        if (!code) code = 55;  // the V position of a PC keyboard
      }
      if (code) XTestFakeKeyEvent(d, *code, direction == KeyDirection::Press, CurrentTime);
    });
    if (failure) return err(*failure);
    return sent;
  }

  void await_reader() override {
    std::lock_guard lock(s_->mu);
    (void)s_->connection->run([&](Display* d) {
      Keymap& km = s_->keymap;
      if (d != km.display) km.follow_changes(d);  // a new connection: the atoms are looked up there
      const Window reader = key_reader(d, km.wm_protocols, km.wm_state);
      if (reader != None) km.ping(d, {reader}, kReadWait);
    });
  }

 private:
  std::shared_ptr<Shared> s_;
};

class X11KeystrokeSynthImpl final : public X11KeystrokeSynth {
 public:
  explicit X11KeystrokeSynthImpl(const std::shared_ptr<Connection>& shared) : s_(std::make_shared<Shared>()) {
    // A connection of its own: the typer listens to the root window while it
    // waits for ping answers, and keeps the mapping notices to itself.
    s_->connection = std::make_shared<Connection>(shared->display_name());
  }

  Result<std::unique_ptr<Keystrokes>> create() override {
    std::lock_guard lock(s_->mu);
    bool xtest = false;
    Status opened = s_->connection->run([&](Display* d) {
      xtest = has_xtest(d);
      if (!xtest) return;
      XSync(d, False);  // every mapping notice the server sent so far is in
      s_->keymap.follow_changes(d);
    });
    if (!opened) return err(opened.error());
    if (!xtest) return err("the X server has no XTEST extension");
    return std::unique_ptr<Keystrokes>(std::make_unique<X11Keystrokes>(s_));
  }

  void restore_keymap() override {
    std::lock_guard lock(s_->mu);
    (void)s_->restore();
    s_->closed = true;
  }

  void reopen() override {
    std::lock_guard lock(s_->mu);
    s_->closed = false;
  }

 private:
  std::shared_ptr<Shared> s_;
};

class X11AccessibilityProbe final : public AccessibilityProbe {
 public:
  explicit X11AccessibilityProbe(std::shared_ptr<Connection> connection) : c_(std::move(connection)) {}
  bool is_trusted() override {
    bool xtest = false;
    Status opened = c_->run([&](Display* d) { xtest = has_xtest(d); });
    return opened && xtest;
  }

 private:
  std::shared_ptr<Connection> c_;
};

}  // namespace

std::shared_ptr<X11KeystrokeSynth> make_keystroke_synth(std::shared_ptr<Connection> connection) {
  return std::make_shared<X11KeystrokeSynthImpl>(connection);
}

std::shared_ptr<AccessibilityProbe> make_accessibility_probe(std::shared_ptr<Connection> connection) {
  return std::make_shared<X11AccessibilityProbe>(std::move(connection));
}

}  // namespace zemti::x11
