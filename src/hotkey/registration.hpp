#pragma once
// The primary and override dictation hotkeys.
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "hotkey/shortcuts.hpp"
#include "settings/settings.hpp"

namespace zemti {

// The same key with one more modifier: "Shift+" when the primary has no Shift,
// "Alt+" when it has Shift but no Alt, none when it has both.
std::optional<std::string> derive_override_hotkey(std::string_view primary);

// Replaces every registration with the primary and override hotkeys of
// `settings`, through the ShortcutService registered in the app's state.
Status register_hotkeys(AppHandle& app, const Settings& settings);

// The handlers of the two hotkeys (override off / on). `hold` is the hotkey
// mode at registration time: only then does a release stop a recording.
void on_primary_shortcut(AppHandle& app, bool hold, ShortcutState state);
void on_override_shortcut(AppHandle& app, bool hold, ShortcutState state);

}  // namespace zemti
