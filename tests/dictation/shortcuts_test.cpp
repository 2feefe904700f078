/*
 * Checks that parse_accelerator turns accelerator texts into a modifier bitmask plus a canonical
 * key name, and that malformed texts come back as errors rather than a Shortcut.
 */
#include "dictation/shortcuts.hpp"

#include <gtest/gtest.h>

namespace zemti {
namespace {

// Modifier order in the text does not matter because the modifiers are ORed into one bitmask, so
// "shift+alt+f5" and "Shift+option+F5" give the same Shortcut. Letter case is normalised, and
// aliases such as "CommandOrControl", "Ctrl" and "option" map onto the control and alt bits.
TEST(Accelerator, ParsesTheTextsThePagesAndTheOverrideWrite) {
  const std::pair<const char*, Shortcut> ok[] = {
      {"Backquote", {0, "Backquote"}},
      {"Shift+Backquote", {kModShift, "Backquote"}},
      {"CommandOrControl+Alt+Shift+K", {kModControl | kModAlt | kModShift, "K"}},
      {"shift+alt+f5", {kModShift | kModAlt, "F5"}},
      {"Alt+SHIFT+a", {kModAlt | kModShift, "A"}},
      {"Shift+option+F5", {kModShift | kModAlt, "F5"}},
      {"Ctrl+1", {kModControl, "1"}},
      {"F24", {0, "F24"}},
      {"ArrowUp", {0, "ArrowUp"}},
      {"Super+Space", {kModSuper, "Space"}},
      {"`", {0, "Backquote"}},
      {"KeyQ", {0, "Q"}},
      {"Digit7", {0, "7"}},
  };
  for (const auto& [text, want] : ok) {
    auto got = parse_accelerator(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error();
    EXPECT_EQ(*got, want) << text;
  }
  // The rejected texts cover an empty text, a modifier with no key, a dangling or doubled '+', two
  // non-modifier keys, function keys outside F1–F24, an unknown modifier, a modifier after the
  // key, and trailing whitespace.
  for (const char* bad : {"", "Shift", "Shift+", "A+B", "F25", "F0", "Hyper+K", "K+Shift", "Shift++K", "Backquote "}) {
    EXPECT_FALSE(parse_accelerator(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zemti
