#pragma once
// Which key gives a symbol under the keyboard's state: the group the window
// applies (the effective group, adjusted to the groups of each key), the level
// its key type gives for the modifiers in force, and the case change a window
// makes when Caps Lock is on and the key type leaves Lock unused.
#include "platform/linux/x11/x11_includes.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace zemti::x11 {

struct KeyType {
  struct Entry {
    unsigned mods = 0;  // the modifiers (of `mask`) that select this level
    unsigned level = 0;
    unsigned preserve = 0;  // modifiers of `mask` left unconsumed at this level
  };
  unsigned mask = 0;  // the modifiers the type looks at
  std::vector<Entry> entries;
};

struct KeyEntry {
  unsigned char group_info = 0;           // the number of groups and what an out-of-range group does
  std::vector<unsigned> types;            // per group: an index into KeyLayout::types
  std::vector<std::vector<KeySym>> syms;  // per group, per level
};

// The state a window reads keys under, besides the modifiers we press.
struct KeyboardState {
  unsigned group = 0;  // the effective group
  unsigned mods = 0;   // the modifiers in force: locked (Caps Lock, Num Lock...) and held
  bool operator==(const KeyboardState&) const = default;
};

// One key press that types a symbol: the key, with or without Shift.
struct Stroke {
  KeyCode code = 0;
  bool shift = false;
};

struct KeyLayout {
  std::vector<KeyType> types;
  std::map<KeyCode, KeyEntry> keys;  // keys with at least one symbol
  std::set<KeyCode> empty;           // codes in range without any symbol
  KeyCode shift = 0;                 // a key that sets Shift; 0 when the keymap has none

  // The keyboard description of the server's core keyboard.
  static KeyLayout from_xkb(XkbDescPtr xkb);

  // The group of `key` that `group` selects; none for a key without groups.
  std::optional<unsigned> group_of(const KeyEntry& key, unsigned group) const;
  // The symbol a window reads for `key` with `mods` in force; none when it
  // reads nothing, or when Caps Lock could change the case of what it reads.
  std::optional<KeySym> reads(const KeyEntry& key, unsigned group, unsigned mods) const;
  // Whether each press we may make adds Shift: the plain press, then one with
  // Shift when the keymap has a Shift key and none is held.
  std::vector<bool> presses(const KeyboardState& state) const;
  // The press of `key` that types `sym` under `state`, Shift if needed.
  std::optional<bool> shift_for(const KeyEntry& key, KeySym sym, const KeyboardState& state) const;
  // Every symbol typed by one key, alone or with Shift, under `state`, by the
  // keysym of the character it types (char_keysym, x11_keysyms.hpp): the
  // plain press first, then the lowest key code.
  std::map<KeySym, Stroke> strokes(const KeyboardState& state) const;
};

// The levels a spare code is bound with to type `sym`, under the alphabetic
// key type (Shift and Lock both select the second level). Windows change the
// case for a Lock the key type leaves unused, and some count Lock as unused
// when it selects a level with the same symbol as the first: a cased letter
// goes on the second level, its other case on the first, and is typed with
// Shift without Caps Lock and without Shift under it. Without a Shift key,
// or for a symbol without case, both levels carry it.
std::vector<KeySym> spare_levels(KeySym sym, bool have_shift);

}  // namespace zemti::x11
