/*
 * Turns the canonical names of shortcut keys into X key symbols, and converts between characters
 * and the key symbols that type them. char_keysym brings a layout's older script keysyms and
 * Unicode keysyms to the one form keysym_for_char gives, so the two compare by character.
 * is_char_keysym accepts just the values that form can take for a printable character.
 */
#include "platform/linux/x11/x11_keysyms.hpp"

#include <xkbcommon/xkbcommon.h>

#include <map>
#include <string>

namespace zemti::x11 {

std::optional<KeySym> keysym_for_key(std::string_view key) {
  // Letters map to the lowercase keysyms: "C" gives XK_a + 2, which is XK_c.
  if (key.size() == 1 && key[0] >= 'A' && key[0] <= 'Z') return XK_a + (key[0] - 'A');
  if (key.size() == 1 && key[0] >= '0' && key[0] <= '9') return XK_0 + (key[0] - '0');
  // "F12" gives XK_F1 + 11, relying on the function keysyms being consecutive.
  if (key.size() >= 2 && key[0] == 'F' && key.find_first_not_of("0123456789", 1) == std::string_view::npos) {
    return XK_F1 + (std::stoi(std::string(key.substr(1))) - 1);
  }
  // Only seven-character names such as "Numpad5" (XK_KP_0 + 5) land here; "NumpadAdd" falls
  // through to the table.
  if (key.size() == 7 && key.rfind("Numpad", 0) == 0) return XK_KP_0 + (key[6] - '0');
  // The transparent comparator lets find take the string_view without building a std::string.
  static const std::map<std::string, KeySym, std::less<>> named{
      {"Backquote", XK_grave},
      {"Space", XK_space},
      {"Enter", XK_Return},
      {"Tab", XK_Tab},
      {"Escape", XK_Escape},
      {"Backspace", XK_BackSpace},
      {"Delete", XK_Delete},
      {"Insert", XK_Insert},
      {"Home", XK_Home},
      {"End", XK_End},
      {"PageUp", XK_Prior},
      {"PageDown", XK_Next},
      {"ArrowUp", XK_Up},
      {"ArrowDown", XK_Down},
      {"ArrowLeft", XK_Left},
      {"ArrowRight", XK_Right},
      {"Minus", XK_minus},
      {"Equal", XK_equal},
      {"BracketLeft", XK_bracketleft},
      {"BracketRight", XK_bracketright},
      {"Backslash", XK_backslash},
      {"Semicolon", XK_semicolon},
      {"Quote", XK_apostrophe},
      {"Comma", XK_comma},
      {"Period", XK_period},
      {"Slash", XK_slash},
      {"CapsLock", XK_Caps_Lock},
      {"NumLock", XK_Num_Lock},
      {"ScrollLock", XK_Scroll_Lock},
      {"PrintScreen", XK_Print},
      {"Pause", XK_Pause},
      {"ContextMenu", XK_Menu},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"MediaStop", XF86XK_AudioStop},
      {"MediaTrackNext", XF86XK_AudioNext},
      {"MediaTrackPrevious", XF86XK_AudioPrev},
      {"AudioVolumeUp", XF86XK_AudioRaiseVolume},
      {"AudioVolumeDown", XF86XK_AudioLowerVolume},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"NumpadAdd", XK_KP_Add},
      {"NumpadSubtract", XK_KP_Subtract},
      {"NumpadMultiply", XK_KP_Multiply},
      {"NumpadDivide", XK_KP_Divide},
  };
  auto it = named.find(key);
  if (it == named.end()) return std::nullopt;
  return it->second;
}

KeySym keysym_for_char(char32_t cp) {
  // 'é' (U+00E9) gives keysym 0xe9.
  if ((cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff)) return cp;  // Latin-1 keysyms are the code points
  // U+0444 gives 0x01000444.
  return 0x01000000 | cp;                                                   // Unicode keysyms
}

KeySym char_keysym(KeySym sym) {
  char32_t cp = 0;
  // A Unicode keysym holds its code point below the 0x01000000 flag.
  if (sym >= 0x01000000 && sym <= 0x0110ffff) {
    cp = static_cast<char32_t>(sym - 0x01000000);
  } else if (sym < 0xfe00) {
    // Latin-1 and the older keysyms of other scripts (Cyrillic, Greek,
    // Latin-2, Hebrew, Arabic, Thai...). The range from 0xfe00 on holds dead
    // keys, function and keypad keys: a keypad digit is not the digit to a
    // window (it may send its own sequence for it).
    cp = xkb_keysym_to_utf32(static_cast<xkb_keysym_t>(sym));
  }
  // Control characters, and a cp still 0 because no character was found, keep the layout's own
  // keysym.
  if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0)) return sym;
  return keysym_for_char(cp);
}

bool is_char_keysym(KeySym sym) {
  // Unicode keysyms only from 0x010000a0, since keysym_for_char never flags ASCII or Latin-1 code
  // points.
  return (sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff) || (sym >= 0x010000a0 && sym <= 0x0110ffff);
}

}  // namespace zemti::x11
