#pragma once
// Hotkey presses and releases: start a recording, stop it, hand it to the
// pipeline.
#include "common/app_handle.hpp"
#include "settings/settings.hpp"

namespace zemti {

void handle_hotkey_press(AppHandle& app, bool override_mode);
void handle_hotkey_release(AppHandle& app);
void stop_recording_and_process(AppHandle& app, TranscriptionMode mode);

}  // namespace zemti
