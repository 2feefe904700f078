/*
 * Reads and writes the controller's status, mode and focus cells in the app's AppStateContainer
 * and emits the status events through the app's event bus. The setters only write their cell and
 * emitting is separate, so callers set first and announce afterwards; reset_to_idle does both for
 * every early exit. emit_state_changed re-places the microphone indicator window after every
 * emission attempt, successful or not.
 */
#include "hotkey/status.hpp"

#include <cmath>

#include "common/log.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::hotkey";
// Looks the container up on every call; it must be registered in the app's state before any of
// these functions runs.
AppStateContainer& container(AppHandle& app) { return *app.state<AppStateContainer>(); }
// Encodes the message as a bare JSON string literal, quotes and escapes included.
std::string json_string(std::string_view s) { return dump_compact(json(std::string(s))); }
}  // namespace

DictationStatus current_status(AppHandle& app) { return container(app).status->read(); }
void set_status(AppHandle& app, DictationStatus status) { container(app).status->write(status); }
void set_active_mode(AppHandle& app, std::optional<TranscriptionMode> mode) { container(app).mode->write(mode); }
// After this a restore of the cell finds nothing captured.
void clear_captured_focus(AppHandle& app) { container(app).focus->write(std::nullopt); }

std::string state_changed_payload(DictationStatus status, std::optional<TranscriptionMode> mode) {
  ordered_json p = ordered_json::object();
  // ordered_json keeps insertion order, so "state" precedes "mode".
  p["state"] = std::string(serialize_dictation_status(status));
  serialize_mode_entry(p, mode);
  return dump_compact(p);
}

std::string auto_fallback_payload(std::string_view from, std::string_view to, std::string_view reason) {
  ordered_json p = ordered_json::object();
  p["from"] = std::string(from);
  // Inserted as from, reason, to, and written in that order.
  p["reason"] = std::string(reason);
  p["to"] = std::string(to);
  return dump_compact(p);
}

void emit_state_changed(AppHandle& app, DictationStatus status, std::optional<TranscriptionMode> mode) {
  if (auto sent = app.events().emit("state-changed", state_changed_payload(status, mode)); !sent.ok()) {
    ZLOG_ERROR(kTarget, "Failed to emit state-changed: {}", sent.error());
  }
  app.windows().update_mic_indicator_window();
}

Status emit_recording_error(AppHandle& app, std::string_view message) {
  return app.events().emit("recording-error", json_string(message));
}

Status emit_injection_error(AppHandle& app, std::string_view message) {
  return app.events().emit("injection-error", json_string(message));
}

void emit_auto_fallback(AppHandle& app, std::string_view from, std::string_view to, std::string_view reason) {
  (void)app.events().emit("auto-fallback", auto_fallback_payload(from, to, reason));
}

std::string recording_too_short_payload(float duration_secs, bool is_all_silence) {
  ordered_json p = ordered_json::object();
  // NaN and infinity become null; a finite float is widened, so 0.1f is written as
  // 0.10000000149011612.
  p["duration_secs"] = std::isfinite(duration_secs) ? ordered_json(static_cast<double>(duration_secs))
                                                     : ordered_json(nullptr);
  p["is_all_silence"] = is_all_silence;
  return dump_compact(p);
}

void emit_recording_too_short(AppHandle& app, float duration_secs, bool is_all_silence) {
  (void)app.events().emit("recording-too-short", recording_too_short_payload(duration_secs, is_all_silence));
}

void reset_to_idle(AppHandle& app) {
  // All three cells are reset before the event is emitted, so the idle event is never sent while
  // the cells still hold the old recording.
  set_status(app, DictationStatus::Idle);
  set_active_mode(app, std::nullopt);
  clear_captured_focus(app);
  emit_state_changed(app, DictationStatus::Idle, std::nullopt);
}

}  // namespace zemti
