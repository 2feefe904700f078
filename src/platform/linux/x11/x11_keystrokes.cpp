#include "platform/linux/x11/x11_keystrokes.hpp"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_key_record.hpp"
#include "platform/linux/x11/x11_key_registry.hpp"
#include "platform/linux/x11/x11_keysyms.hpp"
#include "platform/linux/x11/x11_spare_keys.hpp"

namespace zemti::x11 {

namespace {

constexpr const char* kTarget = "zemti_lib::injection::inject";

// Flush the queued fake events to the server every so many characters, so a
// long text never floods its input queue.
constexpr std::size_t kSyncEvery = 32;

// How long typing waits for the windows that got keys through spare codes to
// read them before the codes take new meanings (the next chunk of a text), or
// before they are given back at the end of a dictation. A window that does
// not confirm in time keeps those codes as they are.
constexpr auto kReadWait = std::chrono::seconds(5);
// The same wait when the program ends; the codes are put back after it
// whatever the answer.
constexpr auto kReadWaitAtExit = std::chrono::milliseconds(500);
// How long the way out waits for a typing job to let go of the typer.
constexpr auto kLockWaitAtExit = std::chrono::seconds(2);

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

// One character of a text: its symbol and where it ends in the text.
struct Char {
  KeySym sym;
  std::size_t end;
};

std::vector<Char> chars_of(std::string_view text) {
  std::vector<Char> out;
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto sym = keysym_of(text, pos)) {
      out.push_back({*sym, pos});
    } else if (!out.empty()) {
      out.back().end = pos;  // a character without a key goes with the one before
    }
  }
  return out;
}

struct Shared {
  std::shared_ptr<Connection> connection;
  std::timed_mutex mu;
  SpareKeys keymap;
  std::atomic<bool> closed{false};
  int wake_fd = -1;  // signalled when the program closes: waits end at once
  std::filesystem::path record_path;

  Shared() {
    wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    keymap.wake_fd = wake_fd;
  }

  void publish() { set_bound_spare_codes(this, keymap.bound_codes()); }

  // Writes down the codes bound now and `more`, before they are bound.
  void record(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& more = {}) {
    if (record_path.empty()) record_path = key_record_path(DisplayString(d));
    KeyRecord r{::getpid(), {}};
    for (const auto& [sym, code] : keymap.bound) r.codes[code] = sym;
    for (const auto& [code, sym] : more) r.codes[code] = sym;
    if (!write_key_record(record_path, r) && !r.codes.empty()) {
      ZLOG_DEBUG(kTarget, "Could not write down the bound key codes in {}", record_path.string());
    }
  }

  // Gives back the bound codes whose keys have all been read.
  void give_back_read(Display* d) {
    std::set<KeyCode> quiet;
    for (const auto& [code, s] : keymap.spares)
      if (s.sym != NoSymbol && s.readers.empty()) quiet.insert(code);
    if (quiet.empty()) return;
    keymap.unbind(d, quiet);
    XSync(d, False);
    publish();
    record(d);
  }

  // Waits a little for the windows that got keys through spare codes, then
  // puts every bound code back.
  Status restore() {
    if (keymap.bound.empty()) return {};
    Status done = connection->run([&](Display* d) {
      if (d != keymap.display) return;  // a new connection: nothing of ours is bound there
      (void)keymap.confirm_reads(d, kReadWaitAtExit);
      keymap.unbind(d, keymap.bound_codes());
      XSync(d, False);
      record(d);
    });
    keymap.bound.clear();
    for (auto& [code, s] : keymap.spares) s = SpareKeys::Spare{};
    publish();
    return done;
  }

  // Puts back the codes a run that ended without doing so left bound: those
  // in its record that still carry the symbol it bound.
  void give_back_left_over() {
    (void)connection->run([&](Display* d) {
      record_path = key_record_path(DisplayString(d));
      auto left = read_key_record(record_path);
      if (!left) return;
      if (left->pid != ::getpid() && ::kill(left->pid, 0) == 0) return;  // that run is still going
      std::vector<std::pair<KeyCode, KeySym>> empty;
      for (const auto& [code, sym] : left->codes) {
        int per = 0;
        KeySym* row = XGetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per);
        if (!row) continue;
        bool ours = per > 0 && row[0] == sym;
        for (int i = 1; i < per; ++i)
          if (row[i] != NoSymbol && row[i] != sym) ours = false;
        XFree(row);
        if (ours) empty.emplace_back(static_cast<KeyCode>(code), NoSymbol);
      }
      if (!empty.empty()) {
        apply_key_symbols(d, empty);
        XSync(d, False);
        ZLOG_INFO(kTarget, "Gave back {} key codes an earlier run left bound", empty.size());
      }
      (void)write_key_record(record_path, KeyRecord{});
    });
  }

  ~Shared() {
    {
      std::lock_guard lock(mu);
      (void)restore();
    }
    set_bound_spare_codes(this, {});
    if (wake_fd >= 0) ::close(wake_fd);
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

  // The text goes in chunks: each binds at most the spare codes, and before a
  // code takes a new meaning the window that got the chunk before has read it.
  TypingResult type_text(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return err("typing has ended: the program is closing");
    const std::vector<Char> chars = chars_of(text);
    std::size_t delivered = 0;  // bytes typed and handled by the server
    std::optional<std::string> failure;
    Status sent = s_->connection->run([&](Display* d) {
      SpareKeys& km = s_->keymap;
      XSync(d, False);  // every mapping notice the server sent so far is in
      km.follow_changes(d);
      const auto shift = km.code_of(XK_Shift_L);
      const unsigned mods = modifiers_now(d);
      const Window reader = key_reader(d, km.wm_protocols, km.wm_state);

      // The layout's own key of a character, unless it is missing, needs a
      // Shift the keymap lacks, or is one of our shortcuts.
      std::map<KeySym, std::optional<SpareKeys::Key>> own;
      auto own_key = [&](KeySym sym) -> std::optional<SpareKeys::Key> {
        auto [it, fresh] = own.try_emplace(sym);
        if (fresh) {
          auto k = km.keys.find(sym);
          if (k != km.keys.end() && (!k->second.shift || shift) &&
              !key_grabbed(k->second.code, mods | (k->second.shift ? ShiftMask : 0)))
            it->second = k->second;
        }
        return it->second;
      };

      // How far a chunk from `from` reaches with the codes free now; the
      // codes it reuses and the symbols it needs new codes for.
      struct Plan {
        std::size_t end;
        std::set<KeyCode> reused;
        std::vector<KeySym> fresh;
      };
      auto plan = [&](std::size_t from) {
        Plan p{from, {}, {}};
        std::vector<KeyCode> free = km.free_codes({});
        auto room = [&] {
          std::size_t n = 0;
          for (KeyCode c : free)
            if (!p.reused.count(c)) ++n;
          return n;
        };
        for (; p.end < chars.size(); ++p.end) {
          const KeySym sym = chars[p.end].sym;
          if (own_key(sym)) continue;
          if (auto b = km.bound.find(sym); b != km.bound.end()) {
            if (!p.reused.count(b->second)) {
              p.reused.insert(b->second);
              if (room() < p.fresh.size()) {
                p.reused.erase(b->second);
                break;
              }
            }
          } else if (std::find(p.fresh.begin(), p.fresh.end(), sym) == p.fresh.end()) {
            if (room() < p.fresh.size() + 1) break;
            p.fresh.push_back(sym);
          }
        }
        return p;
      };

      for (std::size_t i = 0; i < chars.size();) {
        if (s_->closed) {
          failure = "typing has ended: the program is closing";
          return;
        }
        Plan p = plan(i);
        if (p.end < chars.size()) {
          // Codes still being read could carry the chunk further: wait for
          // their readers first (the window that got the chunk before).
          if (km.has_readers()) {
            if (!km.confirm_reads(d, kReadWait)) {
              failure = "typing has ended: the program is closing";
              return;
            }
            p = plan(i);
          }
        }
        if (p.end == i) {
          failure = "the window did not confirm that it had read the keys typed before";
          return;
        }
        // Every new binding is written down, made, and has reached the
        // server before the first key of the chunk.
        std::vector<KeyCode> free = km.free_codes(p.reused);
        std::vector<std::pair<KeyCode, KeySym>> bindings;
        std::set<KeyCode> used = p.reused;
        for (std::size_t k = 0; k < p.fresh.size(); ++k) {
          bindings.emplace_back(free[k], p.fresh[k]);
          used.insert(free[k]);
        }
        if (!bindings.empty()) {
          s_->record(d, bindings);
          km.bind(d, bindings);
          XSync(d, False);
          s_->publish();
          // The reader takes in the new meanings before it gets their keys:
          // a browser that handles the mapping notice after its keys would
          // read them with the old ones.
          if (!km.await_reader(d, reader, kReadWait)) {
            failure = "typing has ended: the program is closing";
            return;
          }
        }
        ZLOG_DEBUG(kTarget, "Typing {} characters with {} new key bindings, reader {}", p.end - i, bindings.size(),
                   reader);
        std::size_t count = 0;
        for (std::size_t k = i; k < p.end; ++k) {
          const KeySym sym = chars[k].sym;
          SpareKeys::Key key{0, false};
          if (auto o = own_key(sym)) {
            key = *o;
          } else {
            key = SpareKeys::Key{km.bound.at(sym), false};
          }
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
        km.sent(used, reader, p.end - i);
        delivered = chars[p.end - 1].end;
        i = p.end;
      }
      delivered = text.size();
    });
    if (failure) return TypingResult(Error{*failure}, delivered);
    if (!sent) return TypingResult(Error{sent.error()}, delivered);
    return {};
  }

  Status key_event(PasteKey key, KeyDirection direction) override {
    std::lock_guard lock(s_->mu);
    std::optional<std::string> failure;
    Status sent = s_->connection->run([&](Display* d) {
      SpareKeys& km = s_->keymap;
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

  void give_back_keys() override {
    std::lock_guard lock(s_->mu);
    if (s_->closed || s_->keymap.bound.empty()) return;
    (void)s_->connection->run([&](Display* d) {
      if (d != s_->keymap.display) return;
      (void)s_->keymap.confirm_reads(d, kReadWait);
      s_->give_back_read(d);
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
    s_->give_back_left_over();
  }

  Result<std::unique_ptr<Keystrokes>> create() override {
    std::lock_guard lock(s_->mu);
    bool xtest = false;
    Status opened = s_->connection->run([&](Display* d) {
      xtest = has_xtest(d);
      if (!xtest) return;
      XSync(d, False);  // every mapping notice the server sent so far is in
      s_->keymap.follow_changes(d);
      // Codes whose readers did not confirm in an earlier dictation.
      if (!s_->keymap.bound.empty() && s_->keymap.confirm_reads(d, std::chrono::milliseconds(0))) s_->give_back_read(d);
    });
    if (!opened) return err(opened.error());
    if (!xtest) return err("the X server has no XTEST extension");
    return std::unique_ptr<Keystrokes>(std::make_unique<X11Keystrokes>(s_));
  }

  void restore_keymap() override {
    // A typing job waiting for a ping answer stops waiting and lets go.
    s_->closed = true;
    if (s_->wake_fd >= 0) (void)::eventfd_write(s_->wake_fd, 1);
    std::unique_lock lock(s_->mu, std::defer_lock);
    if (!lock.try_lock_for(kLockWaitAtExit)) {
      ZLOG_WARN(kTarget, "Typing did not stop in time; the next start gives the bound key codes back");
      return;
    }
    // No typing runs now (and none starts): the way out's own short wait for
    // the readers is not to be cut short.
    eventfd_t drained = 0;
    if (s_->wake_fd >= 0) (void)::eventfd_read(s_->wake_fd, &drained);
    (void)s_->restore();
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
