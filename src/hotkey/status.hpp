#pragma once
// The controller's small operations on the status, mode and focus cells and the
// emitters of the events that the pages read.
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "settings/state.hpp"

namespace zemti {

DictationStatus current_status(AppHandle& app);
void set_status(AppHandle& app, DictationStatus status);
void set_active_mode(AppHandle& app, std::optional<TranscriptionMode> mode);
void clear_captured_focus(AppHandle& app);

// {"state":"processing","mode":"cloud"}
std::string state_changed_payload(DictationStatus status, std::optional<TranscriptionMode> mode);
// {"from":"local","reason":"local_failed","to":"cloud"}
std::string auto_fallback_payload(std::string_view from, std::string_view to, std::string_view reason);

// Emits "state-changed" and re-places the indicator window, also when the
// emission fails (which is logged).
void emit_state_changed(AppHandle& app, DictationStatus status, std::optional<TranscriptionMode> mode);
Status emit_recording_error(AppHandle& app, std::string_view message);
Status emit_injection_error(AppHandle& app, std::string_view message);
void emit_auto_fallback(AppHandle& app, std::string_view from, std::string_view to, std::string_view reason);

// {"duration_secs":0.10000000149011612,"is_all_silence":false}: the duration
// widened to double precision, null when not finite.
std::string recording_too_short_payload(float duration_secs, bool is_all_silence);
// Emission failures are ignored.
void emit_recording_too_short(AppHandle& app, float duration_secs, bool is_all_silence);

// The reset of every early exit: idle, no mode, no focus, "state-changed" idle.
void reset_to_idle(AppHandle& app);

}  // namespace zemti
