#include "platform/linux/x11/x11_key_repeat.hpp"

namespace zemti::x11 {

std::set<KeyCode> repeating_codes(Display* d, const std::set<KeyCode>& codes) {
  std::set<KeyCode> out;
  if (codes.empty()) return out;
  XKeyboardState state{};
  XGetKeyboardControl(d, &state);
  for (KeyCode code : codes) {
    if (state.auto_repeats[code / 8] & (1u << (code % 8))) out.insert(code);
  }
  return out;
}

void set_key_repeat(Display* d, KeyCode code, bool on) {
  XKeyboardControl control{};
  control.key = code;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
}

}  // namespace zemti::x11
