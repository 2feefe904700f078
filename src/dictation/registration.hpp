#pragma once
// The primary and override dictation hotkeys.
#include <optional>
#include <string>
#include <string_view>

#include "dictation/controller.hpp"
#include "dictation/shortcuts.hpp"
#include "settings/settings.hpp"

namespace zemti {

// The same key with one more modifier: "Shift+" when the primary has no Shift,
// "Alt+" when it has Shift but no Alt, none when it has both.
std::optional<std::string> derive_override_hotkey(std::string_view primary);

// No real accelerator is longer; a longer hotkey text is refused as invalid.
inline constexpr std::size_t kMaxAcceleratorBytes = kMaxHotkeyBytes;
// "Invalid hotkey '…': …" for a hotkey text longer than `kMaxAcceleratorBytes`.
Status check_hotkey_length(std::string_view accelerator);

// Replaces every registration of `service` with the primary and override
// hotkeys of `settings`, both handled by `controller`.
Status register_hotkeys(ShortcutService& service, DictationController& controller, const Settings& settings);

}  // namespace zemti
