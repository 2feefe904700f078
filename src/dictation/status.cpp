/*
 * Turns dictation status values into their JSON and display texts, builds the compact JSON
 * payloads of the status events, and sends them through a StatusSink. The payload builders are
 * pure, so their text can be produced and checked without a sink. emit_state_changed logs a failed
 * send and still refreshes the indicator, the two error emitters hand the sink's Status back to
 * their caller, and the fallback and too-short emitters drop it.
 */
#include "dictation/status.hpp"

#include <cmath>

#include "common/log.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::hotkey";
// Encodes the message as a JSON string literal, quotes and escapes included, so the error events
// carry a bare string rather than an object.
std::string json_string(std::string_view s) { return dump_compact(json(std::string(s))); }
}  // namespace

std::string_view to_json_text(DictationStatus s) {
  switch (s) {
    case DictationStatus::Idle: return "idle";
    case DictationStatus::Recording: return "recording";
    case DictationStatus::Processing: return "processing";
    case DictationStatus::Done: return "done";
  }
  // Reached only for a value outside the four enumerators, such as a cast integer; it falls back
  // to the idle text instead of returning nothing.
  return "idle";
}

std::string_view display(DictationStatus s) {
  switch (s) {
    case DictationStatus::Idle: return "Idle";
    case DictationStatus::Recording: return "Recording";
    case DictationStatus::Processing: return "Processing";
    case DictationStatus::Done: return "Done";
  }
  return "Idle";
}

void serialize_mode_entry(ordered_json& payload, std::optional<TranscriptionMode> mode) {
  // The key is written even without a mode, as JSON null, so a "state-changed" payload always has
  // a "mode" member.
  payload["mode"] = mode ? ordered_json(std::string(to_json_text(*mode))) : ordered_json(nullptr);
}

std::string state_changed_payload(DictationStatus status, std::optional<TranscriptionMode> mode) {
  ordered_json p = ordered_json::object();
  // ordered_json keeps insertion order, so "state" is written before "mode".
  p["state"] = std::string(to_json_text(status));
  serialize_mode_entry(p, mode);
  return dump_compact(p);
}

std::string auto_fallback_payload(std::string_view from, std::string_view to, std::string_view reason) {
  ordered_json p = ordered_json::object();
  // Inserted as from, reason, to; ordered_json keeps that order in the dumped text.
  p["from"] = std::string(from);
  p["reason"] = std::string(reason);
  p["to"] = std::string(to);
  return dump_compact(p);
}

std::string recording_too_short_payload(float duration_secs, bool is_all_silence) {
  ordered_json p = ordered_json::object();
  // NaN and infinity have no JSON number form and become null; a finite value is widened, so 0.1f
  // is written as 0.10000000149011612.
  p["duration_secs"] = std::isfinite(duration_secs) ? ordered_json(static_cast<double>(duration_secs))
                                                     : ordered_json(nullptr);
  p["is_all_silence"] = is_all_silence;
  return dump_compact(p);
}

void emit_state_changed(StatusSink& sink, DictationStatus status, std::optional<TranscriptionMode> mode) {
  if (auto sent = sink.emit("state-changed", state_changed_payload(status, mode)); !sent.ok()) {
    ZLOG_ERROR(kTarget, "Failed to emit state-changed: {}", sent.error());
  }
  // Runs whether or not the emission succeeded.
  sink.update_indicator();
}

Status emit_recording_error(StatusSink& sink, std::string_view message) {
  return sink.emit("recording-error", json_string(message));
}

Status emit_injection_error(StatusSink& sink, std::string_view message) {
  return sink.emit("injection-error", json_string(message));
}

void emit_auto_fallback(StatusSink& sink, std::string_view from, std::string_view to, std::string_view reason) {
  (void)sink.emit("auto-fallback", auto_fallback_payload(from, to, reason));
}

// The sink's Status is discarded, so a failed send leaves no trace here.
void emit_recording_too_short(StatusSink& sink, float duration_secs, bool is_all_silence) {
  (void)sink.emit("recording-too-short", recording_too_short_payload(duration_secs, is_all_silence));
}

}  // namespace zemti
