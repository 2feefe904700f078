#include "platform/linux/x11/x11_keystrokes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "common/text.hpp"
#include "platform/linux/x11/x11_keysyms.hpp"

namespace zemti::x11 {

namespace {

// Flush the queued fake events to the server every so many characters, so a
// long text never floods its input queue.
constexpr std::size_t kSyncEvery = 32;

// Time given to the other clients to take in a keyboard mapping change before
// the first key that uses it. Plain Xlib clients refresh their copy of the
// mapping lazily, at the next key they look up; a change that reaches them
// while such a refresh is under way is lost, and the key then means nothing
// to them. So mapping changes are never mixed into a stream of keys: all the
// spare codes a stretch of text needs are bound first, then the keys follow.
constexpr auto kMappingSettle = std::chrono::milliseconds(20);

// How long a spare key code keeps its meaning after a key was typed with it.
// The receiver looks a key up when it reads the event, against the mapping
// the server has at that moment, not the one the key was sent with: a code
// bound anew before a busy receiver has read the earlier keys turns them
// into the new character. So a code is rebound only once its last keys are
// this old; text needing more distinct characters than there are spare codes
// pauses this long per stretch.
constexpr auto kKeyMeaningHold = std::chrono::milliseconds(250);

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

// Key codes of the keymap and the spare key codes this process binds on the
// fly. Shared by all synthesizers of one adapter: spare bindings are reused
// (least recently used first) and undone when the adapter goes away, which
// keeps a just-typed key's meaning stable while the receiver reads it.
struct Keymap {
  struct Key {
    KeyCode code;
    bool shift;
  };
  std::map<KeySym, Key> keys;
  std::list<KeyCode> spare;                                           // least recently used first
  std::map<KeySym, KeyCode> bound;                                    // spare key code bound to a keysym
  std::map<KeyCode, KeySym> bound_codes;                              // the reverse
  std::map<KeyCode, std::chrono::steady_clock::time_point> typed_at;  // last key sent with a bound code
  bool loaded = false;
  Display* display = nullptr;  // the connection it was loaded from
  int xkb_event = -1;          // the keyboard extension's event type there

  void load(Display* d) {
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
    if (!syms) return;
    keys.clear();
    std::list<KeyCode> free_codes;
    for (int code = min; code <= max; ++code) {
      const KeySym* row = syms + (code - min) * per;
      if (bound_codes.count(static_cast<KeyCode>(code))) continue;  // ours
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (row[i] != NoSymbol) empty = false;
      if (empty) {
        free_codes.push_back(static_cast<KeyCode>(code));
        continue;
      }
      for (int level = 0; level < 2 && level < per; ++level) {
        if (row[level] != NoSymbol) keys.emplace(row[level], Key{static_cast<KeyCode>(code), level == 1});
      }
      // A one-column entry of a letter stands for both cases.
      if (per >= 2 && row[1] == NoSymbol && row[0] != NoSymbol) {
        KeySym lower = 0, upper = 0;
        XConvertCase(row[0], &lower, &upper);
        if (upper != lower) keys.emplace(upper, Key{static_cast<KeyCode>(code), true});
      }
    }
    XFree(syms);
    // Keep our bound codes in their recency order; add codes that became free.
    std::list<KeyCode> order;
    for (KeyCode c : spare)
      if (bound_codes.count(c)) order.push_back(c);
    for (KeyCode c : free_codes) order.push_front(c);
    spare = std::move(order);
    loaded = true;
  }

  // Takes in the server's keyboard mapping notices and loads the keymap
  // again when they tell of a change that is not ours: another client bound
  // keys, or a new layout came in (which also drops our bindings). Our own
  // bindings of spare codes send notices too; those are skipped.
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
        if (!bound_codes.count(static_cast<KeyCode>(code))) loaded = false;
      }
    }
    if (fresh_layout) {
      bound.clear();
      bound_codes.clear();
      typed_at.clear();
      spare.clear();
      loaded = false;
    }
    if (!loaded) load(d);
  }

  // Asks for the mapping notices. A client that uses the keyboard extension
  // (every Xlib client does) gets the core ones only for the kinds of change
  // it selected there, and none for a new layout.
  void watch(Display* d) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkb_event = -1;
    if (!XkbQueryExtension(d, &opcode, &xkb_event, &error, &major, &minor)) return;
    const unsigned long mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, mask, mask);
  }

  std::optional<KeyCode> code_of(KeySym sym) const {
    auto it = keys.find(sym);
    if (it == keys.end() || it->second.shift) return std::nullopt;
    return it->second.code;
  }

  // A key for `sym`: the keymap's own, else a spare key code bound to it
  // (reusing the least recently used one, but none of `in_use`). `bound_now`
  // is set when the keyboard mapping changed. None when every spare code is
  // in use; an error when there are no spare codes at all.
  Result<std::optional<Key>> key_for(Display* d, KeySym sym, const std::set<KeyCode>& in_use, bool& bound_now) {
    if (auto it = keys.find(sym); it != keys.end()) return std::optional<Key>(it->second);
    if (auto it = bound.find(sym); it != bound.end()) {
      spare.remove(it->second);
      spare.push_back(it->second);
      return std::optional<Key>(Key{it->second, false});
    }
    if (spare.empty()) return err(fmt::format("no spare key code for keysym 0x{:x}", sym));
    auto pick = std::find_if(spare.begin(), spare.end(), [&](KeyCode c) { return !in_use.count(c); });
    if (pick == spare.end()) return std::optional<Key>();
    const KeyCode code = *pick;
    spare.erase(pick);
    if (auto old = bound_codes.find(code); old != bound_codes.end()) {
      bound.erase(old->second);
      bound_codes.erase(old);
    }
    if (auto typed = typed_at.find(code); typed != typed_at.end()) {
      std::this_thread::sleep_until(typed->second + kKeyMeaningHold);
      typed_at.erase(typed);
    }
    KeySym both[2] = {sym, sym};
    XChangeKeyboardMapping(d, code, 2, both, 1);
    bound[sym] = code;
    bound_codes[code] = sym;
    spare.push_back(code);
    bound_now = true;
    return std::optional<Key>(Key{code, false});
  }

  void unbind_all(Display* d) {
    for (auto [code, sym] : bound_codes) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, code, 2, none, 1);
    }
    bound.clear();
    bound_codes.clear();
    typed_at.clear();
  }

  // Notes that the keys of `stretch` have reached the server now.
  void sent(const std::vector<Key>& stretch) {
    const auto now = std::chrono::steady_clock::now();
    for (const Key& key : stretch)
      if (bound_codes.count(key.code)) typed_at[key.code] = now;
  }
};

struct Shared {
  std::shared_ptr<Connection> connection;
  std::mutex mu;
  Keymap keymap;

  ~Shared() {
    std::lock_guard lock(mu);
    if (!keymap.bound_codes.empty()) (void)connection->run([&](Display* d) { keymap.unbind_all(d); });
  }
};

void tap(Display* d, KeyCode code) {
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
}

class X11Keystrokes final : public Keystrokes {
 public:
  explicit X11Keystrokes(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  TypingResult type_text(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    std::vector<KeySym> syms;
    for (std::size_t pos = 0; pos < text.size();) {
      if (auto sym = keysym_of(text, pos)) syms.push_back(*sym);
    }
    std::optional<std::string> failure;
    Status sent = s_->connection->run([&](Display* d) {
      Keymap& km = s_->keymap;
      const auto shift = km.code_of(XK_Shift_L);
      std::size_t next = 0, count = 0;
      while (next < syms.size() && !failure) {
        // One stretch: the keys for as many characters as the spare codes
        // allow, bound before any of them is sent.
        std::vector<Keymap::Key> stretch;
        std::set<KeyCode> in_use;
        bool bound_now = false;
        for (; next < syms.size(); ++next) {
          auto key = km.key_for(d, syms[next], in_use, bound_now);
          if (!key) {
            failure = key.error();
            return;
          }
          if (!*key) break;  // every spare code is taken by this stretch
          in_use.insert((*key)->code);
          stretch.push_back(**key);
        }
        if (bound_now) {
          XSync(d, False);
          std::this_thread::sleep_for(kMappingSettle);
        }
        for (const Keymap::Key& key : stretch) {
          if (key.shift) {
            if (!shift) {
              failure = "the keymap has no Shift key";
              return;
            }
            XTestFakeKeyEvent(d, *shift, True, CurrentTime);
            tap(d, key.code);
            XTestFakeKeyEvent(d, *shift, False, CurrentTime);
          } else {
            tap(d, key.code);
          }
          if (++count % kSyncEvery == 0) XSync(d, False);
        }
        XSync(d, False);
        km.sent(stretch);
      }
    });
    if (failure) return err(*failure);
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

 private:
  std::shared_ptr<Shared> s_;
};

class X11KeystrokeSynth final : public KeystrokeSynth {
 public:
  explicit X11KeystrokeSynth(std::shared_ptr<Connection> connection) : s_(std::make_shared<Shared>()) {
    s_->connection = std::move(connection);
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

std::shared_ptr<KeystrokeSynth> make_keystroke_synth(std::shared_ptr<Connection> connection) {
  return std::make_shared<X11KeystrokeSynth>(std::move(connection));
}

std::shared_ptr<AccessibilityProbe> make_accessibility_probe(std::shared_ptr<Connection> connection) {
  return std::make_shared<X11AccessibilityProbe>(std::move(connection));
}

}  // namespace zemti::x11
