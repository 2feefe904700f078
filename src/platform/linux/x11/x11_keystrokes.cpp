#include "platform/linux/x11/x11_keystrokes.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platform/linux/x11/x11_bound_keys_file.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_key_registry.hpp"
#include "platform/linux/x11/x11_keysyms.hpp"
#include "platform/linux/x11/x11_spare_keys.hpp"

namespace zemti::x11 {

namespace {

constexpr const char* kTarget = "zemti_lib::injection::inject";

// Flush the queued fake events to the server every so many characters, so a
// long text never floods its input queue. Nothing else flushes in between:
// so many characters (four events of 36 bytes at most each) fit well within
// Xlib's output buffer (16 KB), so a key's press and release always reach the
// server in one write, never split by a full buffer, and the server takes
// them in together.
constexpr std::size_t kSyncEvery = 32;

// How long typing waits for the windows that got keys through spare codes to
// read them before the codes take new meanings (the next chunk of a text), or
// before they are given back at the end of a dictation. A window that does
// not confirm in time keeps those codes as they are.
constexpr auto kReadWait = std::chrono::seconds(5);
// Giving back at the end of a dictation waits in the background, in turns of
// this long with the typer held, so that the next dictation or the way out
// waits at most one turn for it. Like every wait for a window's reads, a turn
// stretches while the X server is busy (see ReadConfirmer::confirm).
constexpr auto kGiveBackTurn = std::chrono::milliseconds(200);
constexpr auto kGiveBackPause = std::chrono::milliseconds(10);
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

constexpr const char* kClosing = "typing has ended: the program is closing";

struct Shared {
  std::shared_ptr<Connection> connection;
  std::timed_mutex mu;
  std::atomic<bool> closed{false};
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // signalled when the program closes: waits end at once
  SpareKeys keymap{wake_fd};

  BoundKeysFile bound_file;

  void publish() { set_bound_spare_codes(this, keymap.bound_codes()); }

  // Gives back the bound codes whose keys have all been read.
  void give_back_read(Display* d) {
    const std::set<KeyCode> quiet = keymap.read_codes();
    if (quiet.empty()) return;
    keymap.unbind(d, quiet);
    XSync(d, False);
    publish();
    bound_file.write(d, keymap);
  }

  // Giving back in the background: `give_back_until` is set while the codes
  // of a finished dictation wait for their windows.
  std::mutex giver_mu;
  std::condition_variable giver_cv;
  std::optional<Clock::time_point> give_back_until;
  bool giver_stop = false;
  std::thread giver;

  void give_back_later() {
    std::lock_guard lock(giver_mu);
    if (giver_stop) return;
    give_back_until = Clock::now() + kReadWait;
    if (!giver.joinable()) giver = std::thread([this] { give_back_loop(); });
    giver_cv.notify_one();
  }

  // A new dictation takes over the codes as they are.
  void cancel_give_back() {
    std::lock_guard lock(giver_mu);
    give_back_until.reset();
  }

  void give_back_loop() {
    std::unique_lock lock(giver_mu);
    for (;;) {
      giver_cv.wait(lock, [&] { return giver_stop || give_back_until; });
      if (giver_stop) return;
      const Clock::time_point until = *give_back_until;
      lock.unlock();
      const bool done = give_back_turn(until);
      lock.lock();
      if (done) {
        if (give_back_until == until) give_back_until.reset();
      } else {
        // A typing job waiting for the typer takes it now.
        giver_cv.wait_for(lock, kGiveBackPause, [&] { return giver_stop; });
      }
    }
  }

  // One turn of giving back; true once nothing is left to wait for.
  bool give_back_turn(Clock::time_point until) {
    std::unique_lock typer(mu, std::defer_lock);
    if (!typer.try_lock_for(kGiveBackTurn)) return Clock::now() >= until;
    if (closed || keymap.bound_codes().empty()) return true;
    bool unread = false;
    (void)connection->run([&](Display* d) {
      if (d != keymap.display()) return;
      (void)keymap.confirm_reads(d, std::min(until, Clock::now() + kGiveBackTurn));
      give_back_read(d);
      unread = keymap.has_readers();
    });
    return !unread || Clock::now() >= until;
  }

  void stop_giver() {
    {
      std::lock_guard lock(giver_mu);
      giver_stop = true;
    }
    giver_cv.notify_one();
    if (giver.joinable()) giver.join();
  }

  // Waits a little for the windows that got keys through spare codes, then
  // puts every bound code back.
  Status restore() {
    if (keymap.bound_codes().empty()) return {};
    Status done = connection->run([&](Display* d) {
      if (d != keymap.display()) return;  // a new connection: nothing of ours is bound there
      (void)keymap.confirm_reads(d, Clock::now() + kReadWaitAtExit);
      keymap.unbind(d, keymap.bound_codes());
      XSync(d, False);
      bound_file.write(d, keymap);
    });
    keymap.forget();
    publish();
    return done;
  }

  // Empties the wake descriptor.
  void drain_wake() {
    eventfd_t drained = 0;
    if (wake_fd >= 0) (void)::eventfd_read(wake_fd, &drained);
  }

  ~Shared() {
    stop_giver();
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

// One text typed in chunks: each binds at most the spare codes, and a code
// takes a new meaning only once the window that got it before has read it.
class TextTyping {
 public:
  TextTyping(Shared& s, Display* d, std::string_view text, const std::function<bool()>& focused)
      : s_(s), km_(s.keymap), d_(d), chars_(chars_of(text)), focused_(focused) {}

  // Types the text; on failure the error text, with `delivered` the bytes of
  // the text that the server took.
  std::optional<std::string> run(std::size_t& delivered) {
    for (std::size_t i = 0; i < chars_.size();) {
      if (s_.closed) return kClosing;
      look();
      Chunk c = plan(i);
      if (auto failed = make_room(c)) return failed;
      if (auto failed = bind(c)) return failed;
      const std::size_t planned = c.end;
      send(c);
      if (c.end > c.from) delivered = chars_[c.end - 1].end;
      if (focus_left_) return "the keyboard focus moved away from the window";
      if (c.end < planned) return "the keys held down leave no way to type the next character";
      i = c.end;
    }
    return std::nullopt;
  }

 private:
  struct Chunk {
    std::size_t from = 0, end = 0;
    std::set<KeyCode> reused;   // bound codes it types again
    std::vector<KeySym> fresh;  // symbols it needs new codes for
    std::set<KeyCode> used;     // every spare code it types through, once bound
  };

  // Keymap notices and the keyboard's state (group, locks) as they are now,
  // and the window the keys go to.
  void look() {
    XSync(d_, False);  // every mapping notice the server sent so far is in
    km_.follow(d_);
    own_.clear();
    reader_ = key_reader(d_);
  }

  // The layout's own key of a character, unless it has none or its key and
  // modifiers are one of our shortcuts.
  std::optional<Stroke> own(KeySym sym) {
    auto [it, fresh] = own_.try_emplace(sym);
    if (fresh) {
      auto k = km_.stroke_of(sym);
      if (k && !key_grabbed(k->code, km_.state().mods | (k->shift ? ShiftMask : 0u))) it->second = k;
    }
    return it->second;
  }

  // How far a chunk from `from` reaches with the codes free now.
  Chunk plan(std::size_t from) {
    Chunk c;
    c.from = c.end = from;
    const std::vector<KeyCode> free = km_.free_codes({});
    auto room = [&] {
      std::size_t n = 0;
      for (KeyCode code : free)
        if (!c.reused.count(code)) ++n;
      return n;
    };
    for (; c.end < chars_.size(); ++c.end) {
      const KeySym sym = chars_[c.end].sym;
      if (own(sym)) continue;
      if (auto b = km_.bound_code(sym)) {
        // Typed again through its code: one code fewer for new symbols when
        // it was free.
        if (!c.reused.count(*b)) {
          c.reused.insert(*b);
          if (room() < c.fresh.size()) {
            c.reused.erase(*b);
            break;
          }
        }
      } else if (std::find(c.fresh.begin(), c.fresh.end(), sym) == c.fresh.end()) {
        if (room() < c.fresh.size() + 1) break;
        c.fresh.push_back(sym);
      }
    }
    return c;
  }

  // Codes still being read could carry the chunk further: their readers (the
  // window that got the chunk before) are waited for first, and the keymap is
  // looked at again after the wait.
  std::optional<std::string> make_room(Chunk& c) {
    if (c.end < chars_.size() && km_.has_readers()) {
      if (!km_.confirm_reads(d_, Clock::now() + kReadWait)) return kClosing;
      look();
      c = plan(c.from);
    }
    if (c.end > c.from) return std::nullopt;
    if (!km_.has_spares()) return "the keymap has no spare key code for the characters its layout lacks";
    return "the window did not confirm that it had read the keys typed before";
  }

  // Every new binding is written down, made, and has reached the server and
  // the reader before the first key of the chunk.
  std::optional<std::string> bind(Chunk& c) {
    const std::vector<KeyCode> free = km_.free_codes(c.reused);
    std::vector<std::pair<KeyCode, KeySym>> bindings;
    c.used = c.reused;
    for (std::size_t k = 0; k < c.fresh.size(); ++k) {
      bindings.emplace_back(free[k], c.fresh[k]);
      c.used.insert(free[k]);
    }
    if (bindings.empty()) return std::nullopt;
    km_.read_repeat(d_, bindings);
    s_.bound_file.write(d_, s_.keymap, bindings);  // before they are bound
    km_.bind(d_, bindings);
    XSync(d_, False);
    s_.publish();
    // The reader takes in the new meanings before it gets their keys: a
    // browser that handles the mapping notice after its keys would read them
    // with the old ones.
    switch (km_.await_reader(d_, reader_, Clock::now() + kReadWait)) {
      case ReadConfirmer::Answer::Woken: return kClosing;
      case ReadConfirmer::Answer::TimedOut: return "the window did not answer after the keys took new meanings";
      default: return std::nullopt;
    }
  }

  // Sends the chunk's keys; a character that the keys held now leave no
  // press for, or the focus moving away (asked before each run of keys),
  // ends it early (`c.end`).
  void send(Chunk& c) {
    ZLOG_DEBUG(kTarget, "Typing {} characters with {} new key bindings, reader {}, group {}, modifiers {:#x}",
               c.end - c.from, c.fresh.size(), reader_, km_.state().group, km_.state().mods);
    std::vector<Stroke> strokes;
    for (std::size_t k = c.from; k < c.end; ++k) {
      const KeySym sym = chars_[k].sym;
      auto key = own(sym);
      if (!key) key = km_.bound_stroke(sym);
      if (!key) {
        c.end = k;
        break;
      }
      strokes.push_back(*key);
    }
    const KeyCode shift = km_.shift_key();
    std::size_t count = 0;
    for (const Stroke& key : strokes) {
      if (count % kSyncEvery == 0 && focused_ && !focused_()) {
        focus_left_ = true;
        c.end = c.from + count;
        break;
      }
      if (key.shift) {
        XTestFakeKeyEvent(d_, shift, True, CurrentTime);
        tap(d_, key.code);
        XTestFakeKeyEvent(d_, shift, False, CurrentTime);
      } else {
        tap(d_, key.code);
      }
      if (++count % kSyncEvery == 0) XSync(d_, False);
    }
    XSync(d_, False);
    km_.sent(c.used, reader_, c.end - c.from);
  }

  Shared& s_;
  SpareKeys& km_;
  Display* d_;
  const std::vector<Char> chars_;
  Window reader_ = None;
  std::map<KeySym, std::optional<Stroke>> own_;
  const std::function<bool()>& focused_;
  bool focus_left_ = false;
};

class X11Keystrokes final : public Keystrokes {
 public:
  explicit X11Keystrokes(std::shared_ptr<Shared> s) : s_(std::move(s)) {}

  TypingResult type_text(std::string_view text) override {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return err(kClosing);
    std::size_t delivered = 0;  // bytes typed and handled by the server
    std::optional<std::string> failure;
    Status sent = s_->connection->run([&](Display* d) {
      TextTyping typing(*s_, d, text, focused_);
      failure = typing.run(delivered);
      if (!failure) delivered = text.size();
    });
    if (failure) return TypingResult(Error{*failure}, delivered);
    if (!sent) return TypingResult(Error{sent.error()}, delivered);
    return {};
  }

  // The V key's press is held back until its release, and both go out in
  // one flush: a slowed server that handled them further apart than the
  // repeat delay would repeat the key, and paste twice.
  Status key_event(PasteKey key, KeyDirection direction) override {
    if (key == PasteKey::V && direction == KeyDirection::Press) {
      v_pressed_ = true;
      return {};
    }
    std::lock_guard lock(s_->mu);
    std::optional<std::string> failure;
    Status sent = s_->connection->run([&](Display* d) {
      SpareKeys& km = s_->keymap;
      XSync(d, False);
      km.follow(d);
      std::optional<KeyCode> code;
      if (key == PasteKey::Modifier) {
        code = km.key_with(XK_Control_L);
        if (!code) failure = "the keymap has no Control key";
      } else {
        // The V key of the first layout: applications take Control with it
        // as the paste shortcut in every layout.
        code = km.key_with(XK_v);
        if (!code) code = 55;  // the V position of a PC keyboard
      }
      if (!code) return;
      if (key == PasteKey::V && v_pressed_) XTestFakeKeyEvent(d, *code, True, CurrentTime);
      XTestFakeKeyEvent(d, *code, direction == KeyDirection::Press, CurrentTime);
    });
    if (key == PasteKey::V) v_pressed_ = false;
    if (failure) return err(*failure);
    return sent;
  }

  void guard_focus(std::function<bool()> keys_reach_target) override { focused_ = std::move(keys_reach_target); }

  // Waits one short turn for the windows; codes still unread then are given
  // back in the background as their windows confirm, within kReadWait.
  void give_back_keys() override {
    if (!s_->give_back_turn(Clock::now() + kReadWait)) s_->give_back_later();
  }

 private:
  std::shared_ptr<Shared> s_;
  bool v_pressed_ = false;  // a press of the V key waits for its release
  std::function<bool()> focused_;
};

class X11KeystrokeSynthImpl final : public X11KeystrokeSynth {
 public:
  explicit X11KeystrokeSynthImpl(const std::shared_ptr<Connection>& shared) : s_(std::make_shared<Shared>()) {
    // A connection of its own: the typer listens to the root window while it
    // waits for ping answers, and keeps the mapping notices to itself.
    s_->connection = std::make_shared<Connection>(shared->display_name());
    (void)s_->connection->run([&](Display* d) { s_->bound_file.give_back_left_over(d); });
  }

  Result<std::unique_ptr<Keystrokes>> create() override {
    s_->cancel_give_back();
    std::lock_guard lock(s_->mu);
    bool xtest = false;
    Status opened = s_->connection->run([&](Display* d) {
      xtest = has_xtest(d);
      if (!xtest) return;
      XSync(d, False);  // every mapping notice the server sent so far is in
      s_->keymap.follow(d);
      // Codes whose readers did not confirm in an earlier dictation.
      if (!s_->keymap.bound_codes().empty() && s_->keymap.confirm_reads(d, Clock::now())) s_->give_back_read(d);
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
    s_->drain_wake();
    (void)s_->restore();
  }

  void reopen() override {
    std::lock_guard lock(s_->mu);
    // A way out that did not finish (it gave up waiting for a typing job)
    // left the descriptor signalled: later waits would end at once.
    s_->drain_wake();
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
