#pragma once
// Key symbols for the names of shortcut keys and for typed characters.
#include "platform/linux/x11/x11_includes.hpp"

#include <optional>
#include <string_view>

namespace zemti::x11 {

// The key of a shortcut by its canonical name ("A", "7", "F12", "Backquote",
// "Numpad5", "MediaPlayPause"...); none for a name X11 has no key for.
std::optional<KeySym> keysym_for_key(std::string_view name);

// The key symbol that types a character: Latin-1 characters are their own
// key symbols, the others their Unicode key symbols.
KeySym keysym_for_char(char32_t cp);

// The key symbol keysym_for_char gives for the character a layout's `sym`
// types (Cyrillic_ef: the Unicode keysym of U+0444), so that a layout's older
// keysyms and Unicode keysyms compare by their character; `sym` itself for
// one that types no printable character, and for keypad and function keys.
KeySym char_keysym(KeySym sym);

// Whether `sym` is one that keysym_for_char gives for a printable character.
bool is_char_keysym(KeySym sym);

}  // namespace zemti::x11
