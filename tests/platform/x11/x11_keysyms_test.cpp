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

}  // namespace
}  // namespace zemti
