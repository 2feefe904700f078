#pragma once
// The typer's view of the keyboard: the layout's own keys, the spare key
// codes (codes the keymap leaves empty) it binds to characters the layout
// lacks, and which windows may still hold unread keys sent through them.
//
// A spare code gets a new meaning (or is given back empty) only once every
// window that got keys with its old meaning has read them: a window that
// answers pings (_NET_WM_PING) answers only after it has handled every event
// before the ping; for a window that does not answer pings, a settle time
// after a round trip stands in for the answer.
#include "platform/linux/x11/x11_includes.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace zemti::x11 {

// How long a window that does not answer pings is given to read the keys
// sent to it before their codes change: a share for each character, counted
// as a queue the window works through from the moment the keys are sent,
// and a base after the last of them.
inline constexpr std::chrono::milliseconds kSettleWithoutPing{250};
inline constexpr std::chrono::milliseconds kSettlePerCharacter{2};
// How long a window that names _NET_WM_PING among its protocols but has never
// answered one is waited for before it counts as a window without pings
// (some toolkits name the protocol and never answer).
inline constexpr std::chrono::milliseconds kFirstPingWait{1000};

// The client window that reads the keys sent now: the one with the input
// focus, or the top-level window it belongs to. None when keys go nowhere.
Window key_reader(Display* d, Atom wm_protocols, Atom wm_state);

// Gives key codes one symbol each (NoSymbol: empty again).
void apply_key_symbols(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& changes);

struct SpareKeys {
  struct Key {
    KeyCode code;
    bool shift;
  };
  struct Spare {
    KeySym sym = NoSymbol;       // what we bound it to; NoSymbol: empty, as we found it
    std::set<Window> readers;    // got keys with this meaning and may not have read them yet
    std::uint64_t last_use = 0;  // the typer's clock at the last chunk that used it
  };
  std::map<KeySym, Key> keys;       // the layout's own keys
  std::map<KeyCode, Spare> spares;  // codes the keymap leaves empty, and the ones we bound
  std::map<KeySym, KeyCode> bound;  // the reverse of the bound spares
  // Per window that got keys: when it has worked through them at the latest
  // (without the base), as kSettlePerCharacter reckons.
  std::map<Window, std::chrono::steady_clock::time_point> unread;
  std::uint64_t clock = 0;
  long ping_token = 0x5a000000;
  bool loaded = false;
  Display* display = nullptr;  // the connection it was loaded from
  int xkb_event = -1;          // the keyboard extension's event type there
  Atom wm_protocols = None, wm_state = None, net_wm_ping = None;
  int wake_fd = -1;                 // readable: stop waiting (the program is closing)
  std::set<Window> answered_pings;  // windows that have answered a ping
  std::set<Window> never_answer;    // named the protocol, did not answer the first ping

  bool ours(KeyCode code) const;
  // Takes in the server's keyboard mapping notices and loads the keymap again
  // when they tell of a change that is not ours.
  void follow_changes(Display* d);
  // The layout's own key of a symbol without Shift.
  std::optional<KeyCode> code_of(KeySym sym) const;

  // Gives the codes their symbols (NoSymbol: empty again).
  void bind(Display* d, const std::vector<std::pair<KeyCode, KeySym>>& bindings);
  // Codes of `codes` that are bound are made empty again.
  void unbind(Display* d, const std::set<KeyCode>& codes);
  std::set<KeyCode> bound_codes() const;
  // Whether a window may not yet have read keys sent through a bound code.
  bool has_readers() const;
  // Spare codes that may take a new meaning now, none of `taken`: empty ones
  // first, then bound ones whose keys have all been read, least recently
  // used first.
  std::vector<KeyCode> free_codes(const std::set<KeyCode>& taken) const;
  // Notes that `reader` got `chars` characters just now, some through `codes`.
  void sent(const std::set<KeyCode>& codes, Window reader, std::size_t chars);
  // Waits up to `wait` until the windows that may not have read keys sent
  // through the bound codes have read them (see above); those that have, or
  // are gone, stop being readers. False when the wait was cut short through
  // `wake_fd`.
  bool confirm_reads(Display* d, std::chrono::milliseconds wait);
  // Waits up to `wait` until `reader` has handled every event sent to it so
  // far (a ping's answer), and once more: a browser takes a new keyboard
  // mapping in on a later turn of its loop than the notice of it. At once
  // for a window that does not answer pings.
  // False when the wait was cut short through `wake_fd`.
  bool await_reader(Display* d, Window reader, std::chrono::milliseconds wait);

 private:
  void load(Display* d);
  void watch(Display* d);
  // Pings `windows` and waits up to `wait` for their answers; returns those
  // that answered or are gone. `silent`: the windows that do not answer pings.
  std::set<Window> ping(Display* d, const std::set<Window>& windows, std::chrono::milliseconds wait,
                        std::set<Window>& silent, bool& woken);
  bool sleep_until(std::chrono::steady_clock::time_point when);
};

}  // namespace zemti::x11
