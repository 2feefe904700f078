/*
 * Reads and sets the core keyboard's layouts (through setxkbmap), its locked group and its locked
 * Caps Lock and Num Lock (through Xkb). Each Xkb call runs inside with_display on a connection
 * opened for that call alone, so no state is kept between calls. KeyboardState sets the layouts
 * before the locks, then reads the locks back into ok_.
 */
#include "support/keyboard_state.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <cstdlib>

namespace zemti::testing {

namespace {

// A connection of its own for each call: the tests' other connections are
// busy with their own waits.
template <class F>
auto with_display(F f) {
  // XOpenDisplay may give null; every lambda passed in checks for it and then answers its default
  // (no locks, mask 0).
  Display* d = XOpenDisplay(nullptr);
  auto out = f(d);
  if (d) XCloseDisplay(d);
  return out;
}

}  // namespace

KeyboardLocks keyboard_locks() {
  return with_display([](Display* d) {
    KeyboardLocks out;
    XkbStateRec st{};
    if (d && XkbGetState(d, XkbUseCoreKbd, &st) == Success) {
      out.group = st.locked_group;
      out.mods = st.locked_mods;
    }
    return out;
  });
}

std::string describe(const KeyboardLocks& locks) {
  return "group " + std::to_string(locks.group) + ", locked modifiers " + std::to_string(locks.mods);
}

unsigned num_lock_mask() {
  return with_display([](Display* d) { return d ? XkbKeysymToModifiers(d, XK_Num_Lock) : 0u; });
}

bool set_layouts(const std::string& layouts) {
  return std::system(("setxkbmap -layout '" + layouts + "' >/dev/null 2>&1").c_str()) == 0;
}

void lock(unsigned group, unsigned mods) {
  (void)with_display([&](Display* d) {
    if (!d) return 0;
    // Only Lock and Num Lock's modifier are affected: with mods = LockMask, Caps Lock is locked,
    // Num Lock's modifier is unlocked and any other locked modifier stays as it was.
    const unsigned affect = LockMask | XkbKeysymToModifiers(d, XK_Num_Lock);
    XkbLockGroup(d, XkbUseCoreKbd, group);
    XkbLockModifiers(d, XkbUseCoreKbd, affect, mods & affect);
    XSync(d, False);
    return 0;
  });
}

KeyboardState::KeyboardState(const std::string& layouts, unsigned group, bool caps_lock, bool num_lock) {
  if (!set_layouts(layouts)) return;
  lock(group, (caps_lock ? LockMask : 0u) | (num_lock ? num_lock_mask() : 0u));
  const KeyboardLocks now = keyboard_locks();
  // Only the group and Caps Lock are compared; Num Lock is not read back here.
  ok_ = now.group == group && ((now.mods & LockMask) != 0) == caps_lock;
}

KeyboardState::~KeyboardState() {
  lock(0, 0);
  (void)set_layouts("us");
}

}  // namespace zemti::testing
