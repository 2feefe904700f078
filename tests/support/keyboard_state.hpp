#pragma once
// The keyboard states users type under, set on the test display: the
// layouts (setxkbmap), the locked group, Caps Lock and Num Lock.
#include <string>

namespace zemti::testing {

// The locked group and the locked modifiers of the core keyboard.
struct KeyboardLocks {
  unsigned group = 0;
  unsigned mods = 0;
  bool operator==(const KeyboardLocks&) const = default;
};
KeyboardLocks keyboard_locks();
std::string describe(const KeyboardLocks& locks);

// The modifier that Num Lock sets on this keymap (0 when none does).
unsigned num_lock_mask();

// Sets layouts and locks for its lifetime; afterwards the "us" layout and no
// locks, as the test display starts.
class KeyboardState {
 public:
  // `layouts` as setxkbmap takes them ("us,ru"); `group` the group to lock.
  KeyboardState(const std::string& layouts, unsigned group = 0, bool caps_lock = false, bool num_lock = false);
  ~KeyboardState();
  KeyboardState(const KeyboardState&) = delete;
  KeyboardState& operator=(const KeyboardState&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Sets the layouts alone (setxkbmap); true when it took.
bool set_layouts(const std::string& layouts);
// Locks the group and the modifiers in `mods` (and unlocks the others of
// Lock and Num Lock).
void lock(unsigned group, unsigned mods);

}  // namespace zemti::testing
