#pragma once
// Accelerator texts ("Backquote", "CommandOrControl+Shift+K") and the
// global-shortcut port that delivers pressed and released events.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace zemti {

enum Modifier : std::uint8_t {
  kModShift = 1 << 0,
  kModControl = 1 << 1,
  kModAlt = 1 << 2,
  kModSuper = 1 << 3,
};

// A parsed key combination: modifiers and exactly one key. `key` is the
// canonical key name: "A".."Z", "0".."9", "F1".."F24", or a named key such as
// "Backquote", "Space", "Enter", "ArrowUp", "Minus".
struct Shortcut {
  std::uint8_t modifiers = 0;
  std::string key;
  bool operator==(const Shortcut&) const = default;
};

// Parses an accelerator: modifier names and one key joined by "+"; names are
// case-insensitive and modifiers may come in any order. CommandOrControl is
// Control here.
Result<Shortcut> parse_accelerator(std::string_view text);

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  virtual Status unregister_all() = 0;
  virtual Result<Shortcut> parse(std::string_view accelerator) { return parse_accelerator(accelerator); }
  // Fails with a description when the combination cannot be grabbed (for
  // example when another client holds it).
  virtual Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
  // Waits, `bound` at most, until no key of the hotkey pressed last (its key
  // or one of its modifiers) is down; true when none is (at once when none
  // was). Keystrokes sent while one is down would reach the hotkey's grab
  // instead of the focused window.
  virtual bool wait_pressed_keys_released(std::chrono::milliseconds bound) {
    (void)bound;
    return true;
  }
};

}  // namespace zemti
