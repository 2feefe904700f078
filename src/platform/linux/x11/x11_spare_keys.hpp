#pragma once
// The typer's view of the keyboard: the layout's own keys under the state
// the window reads them in (group and locked modifiers), the spare key codes
// (codes the keymap leaves empty) it binds to characters the layout lacks,
// and which windows may still hold unread keys sent through them.
//
// A spare code gets a new meaning (or is given back empty) only once every
// window that got keys with its old meaning has read them
// (x11_read_confirm.hpp). A bound code does not repeat: its earlier repeat
// is read before it is bound and put back when it leaves our hands (given
// back, or taken by another client).
#include "platform/linux/x11/x11_includes.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/linux/x11/x11_key_lookup.hpp"
#include "platform/linux/x11/x11_read_confirm.hpp"

namespace zemti::x11 {

// How long a window that can be confirmed no other way is given to read the
// keys sent to it before their codes change: a share for each character,
// counted as a queue the window works through from the moment the keys are
// sent, and a base after the last of them.
inline constexpr std::chrono::milliseconds kSettleWithoutPing{250};
inline constexpr std::chrono::milliseconds kSettlePerCharacter{2};

// The client window that reads the keys sent now: the one with the input
// focus, or the top-level window it belongs to. None when keys go nowhere.
Window key_reader(Display* d);

// Gives key codes one symbol each (NoSymbol: empty again), on the levels of
// spare_levels (x11_key_lookup.hpp): one group, so that it reads the same in
// every group. `have_shift`: the keymap has a key that sets Shift.
void apply_key_symbols(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& changes, bool have_shift);
// Whether the levels of a bound code are those we give `sym`.
bool bound_to(const std::vector<KeySym>& levels, KeySym sym);

class SpareKeys {
 public:
  explicit SpareKeys(int wake_fd) : wake_fd_(wake_fd) {}

  // Takes in what changed since the last look: the keymap, when the server
  // told of a change (another client's binding, a new layout), and the
  // keyboard's state. A new connection starts afresh: nothing of ours is
  // bound on it.
  void follow(Display* d);
  Display* display() const { return display_; }
  const KeyboardState& state() const { return state_; }

  // The layout's own key for a symbol under the state read last.
  std::optional<Stroke> stroke_of(KeySym sym) const;
  // A key that carries `sym` in any group (the keys of shortcuts).
  std::optional<KeyCode> key_with(KeySym sym) const;
  // The key that sets Shift; 0 when there is none.
  KeyCode shift_key() const { return layout_.shift; }

  // The spare code bound to `sym`, if any.
  std::optional<KeyCode> bound_code(KeySym sym) const;
  // The press that types `sym` through its spare code under the state read
  // last; none when the keys held now leave no way to.
  std::optional<Stroke> bound_stroke(KeySym sym) const;
  std::map<KeyCode, KeySym> bindings() const;
  std::set<KeyCode> bound_codes() const;
  // Whether the keymap has any spare code at all.
  bool has_spares() const { return !spares_.empty(); }
  // Spare codes that may take a new meaning now, none of `taken`: empty ones
  // first, then bound ones whose keys have all been read, least recently used
  // first.
  std::vector<KeyCode> free_codes(const std::set<KeyCode>& taken) const;
  // Bound codes whose keys have all been read.
  std::set<KeyCode> read_codes() const;

  // Reads the key repeat of the codes of `bindings` not bound yet, as they
  // have it before they are bound (bind does so itself when not done before).
  void read_repeat(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& bindings);
  // Of the bound codes and those whose repeat was read for a binding, the
  // ones whose key did not repeat before.
  std::set<KeyCode> repeat_off_before() const;

  // Gives the codes their symbols, with key repeat off.
  void bind(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& bindings);
  // Codes of `codes` that are bound are made empty again, with the key repeat
  // they had before.
  void unbind(Display* d, const std::set<KeyCode>& codes);
  // Nothing of ours is bound any more (the bindings went with a connection).
  void forget();

  // Notes that `reader` got `chars` characters just now, some through `codes`.
  void sent(const std::set<KeyCode>& codes, Window reader, std::size_t chars);
  // Whether a window may not yet have read keys sent through a bound code.
  bool has_readers() const;
  // Waits until `deadline` at most until the windows that may not have read
  // keys sent through the bound codes have read them; those that have, or are
  // gone, stop being readers. False when the wait was cut short through the
  // wake descriptor.
  bool confirm_reads(Display* d, Clock::time_point deadline);
  // Waits until `deadline` at most until `reader` has handled every event
  // sent to it so far (a ping's answer), and once more: a browser takes a new
  // keyboard mapping in on a later turn of its loop than the notice of it. A
  // window that does not answer pings is confirmed as for its keys (its
  // process has read and handled everything sent to it); at once when that
  // cannot be told.
  ReadConfirmer::Answer await_reader(Display* d, Window reader, Clock::time_point deadline);

 private:
  struct Spare {
    KeySym sym = NoSymbol;       // what we bound it to; NoSymbol: empty, as we found it
    std::set<Window> readers;    // got keys with this meaning and may not have read them yet
    std::uint64_t last_use = 0;  // the typer's clock at the last chunk that used it
    // Whether its key repeated before we bound it; known from just before it
    // is bound until it is empty again.
    std::optional<bool> repeated;
  };
  // Puts back the repeat a code had before we bound it.
  static void put_back_repeat(Display* d, KeyCode code, Spare& s);
  void load(Display* d);
  void watch(Display* d);
  bool ours(KeyCode code) const;

  int wake_fd_;
  Display* display_ = nullptr;  // the connection it was loaded from
  int xkb_event_ = -1;          // the keyboard extension's event type there
  bool loaded_ = false;
  KeyLayout layout_;
  KeyboardState state_;
  std::map<KeySym, Stroke> strokes_;  // the layout's own keys under state_
  std::map<KeyCode, Spare> spares_;   // codes the keymap leaves empty, and the ones we bound
  std::map<KeySym, KeyCode> bound_;   // the reverse of the bound spares
  // Per window that got keys: when it has worked through them at the latest
  // (without the base), as kSettlePerCharacter reckons.
  std::map<Window, Clock::time_point> unread_;
  std::uint64_t clock_ = 0;
  ReadConfirmer confirmer_;
};

}  // namespace zemti::x11
