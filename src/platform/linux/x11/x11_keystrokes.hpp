#pragma once
// Keystrokes through the XTEST extension: Unicode text typed whatever the
// keyboard layout, the paste chord as Control+V, and the permission check: a
// display that opens and has XTEST.
//
// Characters the layout has no key for, and characters whose key and
// modifiers one of our global shortcuts grabs, go through spare key codes
// (codes the keymap leaves empty) bound to their symbols (x11_spare_keys.hpp).
// A text that needs more of them than there are goes in chunks; a code takes
// a new meaning only once the window that got the chunk before has read it.
// The bindings of a dictation are given back after its end, in the background
// as their windows confirm (give_back_keys), and
// are written down in the runtime folder while they last, so that the next
// start gives back what a crashed run left bound.
#include <memory>

#include "injection/ports.hpp"
#include "platform/linux/x11/x11_connection.hpp"

namespace zemti::x11 {

class X11KeystrokeSynth : public KeystrokeSynth {
 public:
  // Puts every spare key code this typer bound back as it found it, and
  // refuses typing from then on until reopen(). For the ways out of the
  // program; also done when the last holder drops the typer.
  virtual void restore_keymap() = 0;
  virtual void reopen() = 0;
};

// The typer works on a connection of its own to the display of `connection`.
std::shared_ptr<X11KeystrokeSynth> make_keystroke_synth(std::shared_ptr<Connection> connection);
std::shared_ptr<AccessibilityProbe> make_accessibility_probe(std::shared_ptr<Connection> connection);

}  // namespace zemti::x11
