#pragma once
// Keystrokes through the XTEST extension: Unicode text typed whatever the
// keyboard layout (characters missing from the keymap go through spare key
// codes bound on the fly), the paste chord as Control+V, and the permission
// check: a display that opens and has XTEST.
#include <memory>

#include "injection/ports.hpp"
#include "platform/linux/x11/x11_connection.hpp"

namespace zemti::x11 {

std::shared_ptr<KeystrokeSynth> make_keystroke_synth(std::shared_ptr<Connection> connection);
std::shared_ptr<AccessibilityProbe> make_accessibility_probe(std::shared_ptr<Connection> connection);

}  // namespace zemti::x11
