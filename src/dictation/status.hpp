#pragma once
// The dictation status and the events the controller emits for the pages.
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "dictation/ports.hpp"
#include "settings/settings.hpp"

namespace zemti {

enum class DictationStatus { Idle, Recording, Processing, Done };

std::string_view to_json_text(DictationStatus s);  // "idle", ...
std::string_view display(DictationStatus s);       // "Idle", ...
// Adds the `mode` entry of a "state-changed" payload: "local", "cloud" or null.
void serialize_mode_entry(ordered_json& payload, std::optional<TranscriptionMode> mode);

// {"state":"processing","mode":"cloud"}
std::string state_changed_payload(DictationStatus status, std::optional<TranscriptionMode> mode);
// {"from":"local","reason":"local_failed","to":"cloud"}
std::string auto_fallback_payload(std::string_view from, std::string_view to, std::string_view reason);
// {"duration_secs":0.10000000149011612,"is_all_silence":false}: the duration
// widened to double precision, null when not finite.
std::string recording_too_short_payload(float duration_secs, bool is_all_silence);

// Emits "state-changed" and re-places the indicator window, also when the
// emission fails (which is logged).
void emit_state_changed(StatusSink& sink, DictationStatus status, std::optional<TranscriptionMode> mode);
Status emit_recording_error(StatusSink& sink, std::string_view message);
Status emit_injection_error(StatusSink& sink, std::string_view message);
void emit_auto_fallback(StatusSink& sink, std::string_view from, std::string_view to, std::string_view reason);
// Emission failures are ignored.
void emit_recording_too_short(StatusSink& sink, float duration_secs, bool is_all_silence);

}  // namespace zemti
