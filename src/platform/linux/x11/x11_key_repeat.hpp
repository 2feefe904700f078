#pragma once
// The key repeat of single key codes. The X server repeats a key held longer
// than the repeat delay; a slowed server can handle a key's press and its
// release further apart than that, so the codes the typer binds do not
// repeat while they are bound, and get their earlier repeat back after.
#include "platform/linux/x11/x11_includes.hpp"

#include <set>

namespace zemti::x11 {

// Which of `codes` the server repeats now (the core keyboard's per-key
// repeat, whatever the global switch says). One round trip.
std::set<KeyCode> repeating_codes(Display* d, const std::set<KeyCode>& codes);
// Turns the repeat of one key code on or off (not sent before the next flush).
void set_key_repeat(Display* d, KeyCode code, bool on);

}  // namespace zemti::x11
