/*
 * Turns the dictation status and transcription mode into the lowercase texts sent to pages and the
 * capitalized names used in logs. Mode texts reuse the settings' to_json_text.
 */
#include "settings/state.hpp"

namespace zemti {

std::string_view serialize_dictation_status(DictationStatus s) {
  switch (s) {
    case DictationStatus::Idle: return "idle";
    case DictationStatus::Recording: return "recording";
    case DictationStatus::Processing: return "processing";
    case DictationStatus::Done: return "done";
  }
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

std::string_view serialize_transcription_mode(TranscriptionMode m) { return to_json_text(m); }

void serialize_mode_entry(ordered_json& payload, std::optional<TranscriptionMode> mode) {
  // An empty mode is written as JSON null, so the payload always carries the "mode" key.
  payload["mode"] = mode ? ordered_json(std::string(to_json_text(*mode))) : ordered_json(nullptr);
}

}  // namespace zemti
