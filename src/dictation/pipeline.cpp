/*
 * Runs a stopped recording through the controller's pipeline. It stops the recorder on the
 * blocking pool, rejects silent or short audio, and picks cloud or local from the request, the
 * key, the connectivity probe and the fallback settings. It then transcribes with at most one
 * retry on the other engine, blanks a known hallucination, and cleans, types and emits
 * "transcription-ready". Every status write goes through if_current, so a pipeline whose recording
 * is no longer the newest never touches the status. A success shows Done, then Idle 300 ms later.
 */
#include "dictation/pipeline.hpp"

#include <cmath>
#include <exception>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/net_limits.hpp"
#include "common/text.hpp"
#include "dictation/controller.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::hotkey";

// Matched anywhere in the normalized transcript.
constexpr std::string_view kContains[] = {"please provide the input text", "since there are no phonetically written"};
// Each must equal the whole normalized transcript: "Thank you." alone is filtered, "thank you for
// coming" is not.
constexpr std::string_view kEquals[] = {
    ".", "*", "you", "bye.", "thank you", "thank you.", "subscribe.", "please subscribe.", "thanks for watching."};

}  // namespace

std::string transcription_ready_payload(const TranscriptionReady& r) {
  ordered_json p = ordered_json::object();
  p["mode"] = std::string(to_json_text(r.mode));
  // A NaN or infinite duration is written as JSON null, since JSON has no such numbers.
  p["duration_secs"] =
      std::isfinite(r.duration_secs) ? ordered_json(shortest_f32(r.duration_secs)) : ordered_json(nullptr);
  // Written as false: run_pipeline returns before cleanup when the recording is all silence.
  p["is_all_silence"] = false;
  p["text"] = r.text;
  p["transcription_ms"] = r.transcription_ms;
  p["cleanup_ms"] = r.cleanup_ms;
  p["fell_back"] = r.fell_back;
  p["llm_polished"] = r.llm_polished;
  p["original"] = r.original;
  p["injected"] = true;
  p["injection_method"] = "Typing";
  return dump_compact(p);
}

bool is_hallucination(std::string_view transcript) {
  // Trimmed before lower-casing, so "  Thank You. " becomes "thank you." and matches kEquals.
  std::string normal = text::to_lower(text::trim(transcript));
  for (auto phrase : kContains) {
    if (normal.find(phrase) != std::string::npos) return true;
  }
  for (auto phrase : kEquals) {
    if (normal == phrase) return true;
  }
  return false;
}

// The cleanup stage: clean, polish, type, report.
void DictationController::cleanup_stage(const std::string& transcript, const Settings& settings,
                                        TranscriptionMode requested, const std::optional<std::string>& key,
                                        bool use_cloud, bool fell_back, float duration_secs,
                                        std::uint64_t transcription_ms) {
  CleanupOptions options;
  options.remove_fillers = settings.cleanup_remove_fillers;
  options.apply_dictionary = settings.cleanup_apply_dictionary;
  options.expand_snippets = settings.cleanup_expand_snippets;
  options.fix_punctuation = settings.cleanup_fix_punctuation;
  // Tests the requested mode, not the engine used: a cloud request that fell back to local while a
  // key exists still gets polish if the setting is on.
  options.llm_polish = settings.cleanup_llm_polish && key.has_value() && requested == TranscriptionMode::Cloud;
  options.writing_context = settings.writing_context;
  // Every piece goes to the application captured at the press, or, once it
  // cannot be brought back, the rest goes to the clipboard: never elsewhere.
  std::unique_ptr<TypingSession> typing = typist_.begin_typing();
  // Captures the session by reference; `typing` lives to the end of this function, past every call
  // `clean` makes.
  const TypingCallback type = [&typing](std::string_view piece) { typing->type(piece); };
  CleanupResult result = cleaner_.clean(transcript, options, key, type);
  // Called after `clean` returns, so a failure is reported once for the whole text rather than per
  // piece.
  if (auto problem = typing->finish()) (void)emit_injection_error(sink_, *problem);
  ZLOG_INFO(kTarget, "Cleanup: {} chars → {} chars ({} fillers removed, llm={})", result.original.size(),
            result.text.size(), result.fillers_removed, result.llm_polished);
  TranscriptionReady ready;
  // Reports the engine that produced the transcript, which after a fallback differs from the
  // requested one.
  ready.mode = use_cloud ? TranscriptionMode::Cloud : TranscriptionMode::Local;
  ready.duration_secs = duration_secs;
  ready.text = result.text;
  ready.transcription_ms = transcription_ms;
  ready.cleanup_ms = result.cleanup_ms;
  ready.fell_back = fell_back;
  ready.llm_polished = result.llm_polished;
  ready.original = result.original;
  (void)sink_.emit("transcription-ready", transcription_ready_payload(ready));
}

void DictationController::run_pipeline(std::shared_ptr<RecorderHandle> recorder, TranscriptionMode requested,
                                       std::uint64_t generation) {
  // Resets only while this pipeline's generation is still the newest.
  auto reset = [&] { if_current(generation, [&] { reset_to_idle(); }); };

  // 1. Stop the recorder on the blocking pool.
  RecordingResult recording;
  try {
    // run_blocking rethrows an exception from the job, so a failed stop lands in the handlers
    // below with the recorder already moved away.
    scheduler_.run_blocking([&] { recording = recorder_port_.stop(std::move(recorder)); });
  } catch (const std::exception& e) {
    ZLOG_ERROR(kTarget, "Stopping recorder failed: {}", e.what());
    reset();
    return;
  } catch (...) {
    ZLOG_ERROR(kTarget, "Stopping recorder failed: {}", "the job ended abnormally");
    reset();
    return;
  }

  // 2. Too short.
  if (recording.is_all_silence || recording.duration_secs < 0.3f) {
    emit_recording_too_short(sink_, recording.duration_secs, recording.is_all_silence);
    reset();
    return;
  }

  // 3. Snapshot of the settings, the key and the network.
  Settings settings = settings_.current();
  std::optional<std::string> key = transcriber_.cloud_api_key();
  bool has_key = key.has_value();
  bool online = transcriber_.online();

  // 4. Engine choice.
  bool use_cloud = false;
  bool fell_back = false;
  // Only a Cloud request is decided here; a Local request starts with use_cloud false. Without a
  // key the fallback reason is "no_api_key" even when offline; with a key it is "offline".
  if (requested == TranscriptionMode::Cloud) {
    if (has_key && online) {
      use_cloud = true;
    } else if (!settings.cloud_to_local_fallback) {
      (void)emit_recording_error(sink_, TranscriptionError::no_backend().display());
      reset();
      return;
    } else {
      ZLOG_INFO("zemti_lib::transcription", "Falling back to local mode (online: {}, has_key: {})", online, has_key);
      fell_back = true;
      emit_auto_fallback(sink_, "cloud", "local", has_key ? "offline" : "no_api_key");
    }
  }

  // 5-7. Transcribe, with at most one retry in the other mode.
  const std::vector<float>& samples = recording.samples;
  const EngineSettings engine{settings.language, settings.local_model};
  // The parameter is by value, so each call, the retry included, gets its own copy of the samples.
  TranscriptionOutcome outcome = transcriber_.transcribe(samples, engine, use_cloud);
  if (!outcome.ok()) {
    std::string why = outcome.error().display();
    // The second outcome is never retried, so there is at most one retry. Example: Local
    // requested, local fails, local_to_cloud_fallback on, key present and online, so it retries on
    // cloud and marks fell_back.
    if (use_cloud && requested == TranscriptionMode::Cloud && settings.cloud_to_local_fallback) {
      ZLOG_WARN(kTarget, "Cloud transcription failed, retrying with local: {}", why);
      emit_auto_fallback(sink_, "cloud", "local", "cloud_failed");
      use_cloud = false;
      fell_back = true;
      outcome = transcriber_.transcribe(samples, engine, use_cloud);
    } else if (!use_cloud && requested == TranscriptionMode::Local && settings.local_to_cloud_fallback && has_key &&
               online) {
      ZLOG_WARN(kTarget, "Local transcription failed, retrying with cloud: {}", why);
      emit_auto_fallback(sink_, "local", "cloud", "local_failed");
      use_cloud = true;
      fell_back = true;
      outcome = transcriber_.transcribe(samples, engine, use_cloud);
    }
  }
  if (!outcome.ok()) {
    std::string why = outcome.error().display();
    ZLOG_ERROR(kTarget, "Transcription failed: {}", why);
    (void)emit_recording_error(sink_, why);
    reset();
    return;
  }
  TranscriptionResult transcript = std::move(outcome).value();

  // 9. Hallucination filter.
  if (is_hallucination(transcript.text)) {
    ZLOG_INFO(kTarget, "Filtered hallucination: {}", quote_input(transcript.text));
    transcript.text.clear();
  }

  // 10. Cleanup, polish, typing and "transcription-ready".
  cleanup_stage(transcript.text, settings, requested, key, use_cloud, fell_back, recording.duration_secs,
                transcript.elapsed_ms);

  // 11. Done for 300 ms, then idle.
  TranscriptionMode produced = use_cloud ? TranscriptionMode::Cloud : TranscriptionMode::Local;
  if_current(generation, [&] {
    clear_captured_focus();
    set_status(DictationStatus::Done);
    emit_state_changed(sink_, DictationStatus::Done, produced);
  });
  // Checked again after the delay: a recording started within the 300 ms has a newer generation
  // and is left alone.
  scheduler_.run_after(std::chrono::milliseconds(300), [this, generation] {
    if_current(generation, [&] {
      set_status(DictationStatus::Idle);
      set_active_mode(std::nullopt);
      emit_state_changed(sink_, DictationStatus::Idle, std::nullopt);
    });
  });
}

}  // namespace zemti
