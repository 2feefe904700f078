#pragma once
// What the X11 adapters of this process must know of each other's use of the
// keyboard: the key combinations the global shortcuts grab, and the spare key
// codes the typer has bound. The typer sends a character whose key and
// modifiers are grabbed through a spare key code instead, so that it is typed
// and never taken for a shortcut press; the shortcuts never take a spare code
// the typer bound for the key of a symbol.
#include "platform/linux/x11/x11_includes.hpp"

#include <set>
#include <vector>

namespace zemti::x11 {

struct KeyGrab {
  KeyCode code = 0;
  unsigned modifiers = 0;  // without Lock and NumLock: every variant of those is grabbed
};

// Replaces the grabs held by `owner` (one shortcut service).
void set_key_grabs(const void* owner, std::vector<KeyGrab> grabs);
// Whether a key pressed with the modifier `state` activates one of our grabs.
bool key_grabbed(KeyCode code, unsigned state);

// Replaces the spare key codes bound by `owner` (one typer).
void set_bound_spare_codes(const void* owner, std::set<KeyCode> codes);
// The key code for a symbol, as XKeysymToKeycode finds it but never one of
// the spare codes our typer bound; 0 when the keymap has none.
KeyCode keycode_for(Display* d, KeySym sym);

}  // namespace zemti::x11
