// Key symbols for shortcut key names and typed characters.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_keysyms.hpp"

namespace zemti {
namespace {

TEST(X11Keysyms, ShortcutKeyNames) {
  const std::vector<std::pair<std::string, std::optional<KeySym>>> cases = {
      {"A", XK_a},
      {"Z", XK_z},
      {"0", XK_0},
      {"9", XK_9},
      {"F1", XK_F1},
      {"F12", XK_F12},
      {"F24", XK_F24},
      {"Numpad0", XK_KP_0},
      {"Numpad9", XK_KP_9},
      {"NumpadAdd", XK_KP_Add},
      {"Backquote", XK_grave},
      {"PageDown", XK_Next},
      {"MediaPlayPause", XF86XK_AudioPlay},
      {"AudioVolumeMute", XF86XK_AudioMute},
      {"a", std::nullopt},
      {"Fn", std::nullopt},
      {"Hyper", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [name, sym] : cases) EXPECT_EQ(x11::keysym_for_key(name), sym) << name;
}

TEST(X11Keysyms, CharactersAreLatin1OrUnicodeKeysyms) {
  const std::vector<std::pair<char32_t, KeySym>> cases = {
      {U'a', XK_a},          {U'~', XK_asciitilde}, {U'\u00a0', XK_nobreakspace}, {U'é', XK_eacute},
      {U'ÿ', XK_ydiaeresis}, {U'€', 0x10020ac},     {U'你', 0x1004f60},           {U'😀', 0x101f600},
  };
  for (const auto& [cp, sym] : cases) EXPECT_EQ(x11::keysym_for_char(cp), sym) << static_cast<unsigned>(cp);
}

// Layouts carry the older keysyms of their scripts; they compare with typed
// characters by the character they stand for. Keys that type no character of
// their own (keypad, function and dead keys) keep their keysyms.
TEST(X11Keysyms, LayoutKeysymsCompareByTheirCharacter) {
  const std::vector<std::pair<KeySym, KeySym>> cases = {
      {XK_Cyrillic_ef, x11::keysym_for_char(U'ф')},
      {XK_Cyrillic_IO, x11::keysym_for_char(U'Ё')},
      {XK_Greek_alpha, x11::keysym_for_char(U'α')},
      {XK_aogonek, x11::keysym_for_char(U'ą')},
      {XK_hebrew_aleph, x11::keysym_for_char(U'א')},
      {XK_Arabic_alef, x11::keysym_for_char(U'ا')},
      {XK_Thai_kokai, x11::keysym_for_char(U'ก')},
      {XK_EuroSign, x11::keysym_for_char(U'€')},
      {0x10000e9, XK_eacute},  // a Unicode keysym for a Latin-1 letter
      {0x1000444, 0x1000444},
      {XK_a, XK_a},
      {XK_KP_1, XK_KP_1},
      {XK_KP_Space, XK_KP_Space},
      {XK_Return, XK_Return},
      {XK_dead_acute, XK_dead_acute},
      {XF86XK_AudioPlay, XF86XK_AudioPlay},
      {NoSymbol, NoSymbol},
  };
  for (const auto& [sym, want] : cases) EXPECT_EQ(x11::char_keysym(sym), want) << std::hex << sym;
}

}  // namespace
}  // namespace zemti
