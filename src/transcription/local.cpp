/*
 * Runs the whisper library on a recording through a cached model. LocalEngine keeps one
 * LoadedModel in its slot: holds compares names, and preload and transcribe load a model only when
 * the name differs, then replace the slot. transcribe runs run_inference while the slot is locked.
 * run_inference also takes the engine's own mutex, makes a fresh whisper state for each call, pads
 * short audio with silence, and joins the segment texts after checking each one is valid UTF-8.
 */
#include "transcription/local.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/net_limits.hpp"
#include "common/text.hpp"
#include "transcription/model.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::transcription::local";
// Also reported when a state cannot be made, not only a context.
constexpr const char* kContextFailed = "Failed to create a new whisper context.";

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// An error from status, such as a denied permission, counts as the file not existing.
bool file_exists(const std::filesystem::path& p) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  return !ec && std::filesystem::exists(st);
}

// Where text stops being valid UTF-8: the index of the first bad byte and the
// length of the bad sequence (none when the text ends inside a sequence).
struct Utf8Fault {
  std::size_t index;
  std::optional<std::size_t> length;
};

// The lead byte sets the sequence length and the allowed range of the second byte, which shuts out
// overlong forms, surrogates and values past U+10FFFF. Example: E0 80 80 fails at index 0 with
// length 1, since 80 is below A0; a lone C3 at the end gives index 0 and no length.
std::optional<Utf8Fault> find_utf8_fault(std::string_view s) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c == 0xE0) {
      len = 3, lo = 0xA0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      len = 3;
    } else if (c == 0xED) {
      len = 3, hi = 0x9F;
    } else if (c == 0xF0) {
      len = 4, lo = 0x90;
    } else if (c >= 0xF1 && c <= 0xF3) {
      len = 4;
    } else if (c == 0xF4) {
      len = 4, hi = 0x8F;
    } else {
      // C0, C1, F5 to FF and stray continuation bytes 80 to BF cannot start a sequence.
      return Utf8Fault{i, 1};
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= s.size()) return Utf8Fault{i, std::nullopt};
      unsigned char b = byte(i + k);
      // Only the second byte has a lead-specific range; later bytes may be any continuation byte.
      bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return Utf8Fault{i, k};
    }
    i += len;
  }
  return std::nullopt;
}

// Three codes get their own text; any other code keeps its number in a generic message.
std::string inference_text(int code) {
  switch (code) {
    case -1: return "Failed to calculate the spectrogram for some reason.";
    case 7: return "Failed to run the encoder.";
    case 8: return "Failed to run the decoder.";
    default: return fmt::format("Generic whisper error. Varies depending on the function. Error code: {}", code);
  }
}

// The inference on a locked engine; the caller holds the slot lock.
TranscriptionOutcome run_inference(WhisperEngine& engine, const std::vector<float>& samples,
                                   const std::string& language) {
  const auto start = std::chrono::steady_clock::now();
  // The engine mutex is held together with the caller's slot lock, so two runs never share one
  // context at once.
  std::lock_guard engine_lock(engine.mutex());

  WhisperInferenceOptions options;
  // Empty or "auto" is sent as "en", and this resolved language is what the result reports.
  options.language = (language.empty() || language == "auto") ? std::string("en") : language;
  if (options.language.find('\0') != std::string::npos) {
    return TranscriptionError::local_inference(
        fmt::format("Invalid language: a null byte was detected at index {}", options.language.find('\0')));
  }

  WhisperApi& api = engine.api();
  WhisperStateHandle* state = api.init_state(engine.context());
  if (!state) return TranscriptionError::local_inference(fmt::format("Create state: {}", kContextFailed));
  // Frees the state on every return below, the error returns in the segment loop included.
  struct StateGuard {
    WhisperApi& api;
    WhisperStateHandle* state;
    ~StateGuard() { api.free_state(state); }
  } guard{api, state};

  // The engine produces nothing for less than a second of audio.
  const std::vector<float>* input = &samples;
  std::vector<float> padded;
  // Example: half a second at 16 kHz, 8000 samples, is copied and padded with zeros up to
  // kMinLocalSamples; the caller's samples are left unchanged.
  if (samples.size() < kMinLocalSamples) {
    padded = samples;
    padded.resize(kMinLocalSamples, 0.0f);
    input = &padded;
  }

  int rc = api.full_with_state(engine.context(), state, options, input->data(), static_cast<int>(input->size()));
  if (rc != 0) return TranscriptionError::local_inference(fmt::format("Inference: {}", inference_text(rc)));

  std::string joined;
  // Segments are joined in engine order with no separator added.
  const int n = api.n_segments(state);
  for (int i = 0; i < n; ++i) {
    const char* segment = api.segment_text(state, i);
    if (!segment) return TranscriptionError::local_inference("Segment text: Whisper returned a null pointer.");
    std::string_view piece(segment);
    // One bad segment fails the whole transcription instead of being dropped.
    if (auto fault = find_utf8_fault(piece)) {
      std::string why = fault->length
                            ? fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}, Length: {}.",
                                          fault->index, *fault->length)
                            : fmt::format("Invalid UTF-8 detected in a string from Whisper. Index: {}.", fault->index);
      return TranscriptionError::local_inference(fmt::format("Segment text: {}", why));
    }
    joined.append(piece);
  }

  const auto elapsed = ms_since(start);
  ZLOG_INFO(kTarget, "Local transcription complete: {} chars in {} ms", joined.size(), elapsed);
  std::string_view trimmed = text::trim(joined);
  // Output that is only whitespace counts as too short, like an empty recording.
  if (trimmed.empty()) return TranscriptionError::audio_too_short();
  return TranscriptionResult{std::string(trimmed), options.language, elapsed};
}

}  // namespace

WhisperEngine::~WhisperEngine() {
  // The context is freed through the same api that made it; a null context is left alone.
  if (ctx_) api_->free_context(ctx_);
}

Outcome<LoadedModel> load_whisper_model(const AppHandle& app, const std::shared_ptr<WhisperApi>& api,
                                        const std::string& name) {
  // The cheap checks come first: path, file, library, then the path text, before check_model and
  // the context load.
  auto path = model_path(app, name);
  if (!path) return TranscriptionError::model_unavailable(path.error());
  if (!file_exists(*path)) {
    return TranscriptionError::model_unavailable(
        fmt::format("Model file not found at {} — run download first", path->string()));
  }
  if (!api) return TranscriptionError::model_unavailable(kNoWhisperText);

  ZLOG_INFO(kTarget, "Loading Whisper model from {}\u2026", quote_input(path->string()));
  const auto start = std::chrono::steady_clock::now();
  const std::string path_text = path->string();
  if (!text::is_valid_utf8(path_text)) return TranscriptionError::model_unavailable("Invalid model path");
  // The path goes on as a C string, which would end at a null byte, so one is refused with its
  // index.
  if (auto nul = path_text.find('\0'); nul != std::string::npos) {
    return TranscriptionError::local_inference(
        fmt::format("Model load failed: A null byte was detected in a user-provided string. Index: {}", nul));
  }

  if (auto checked = api->check_model(path_text.c_str()); !checked) {
    return TranscriptionError::local_inference(fmt::format("Model load failed: {}", checked.error()));
  }
  // No state is made here; each inference makes and frees its own.
  WhisperContextHandle* ctx = api->init_from_file_no_state(path_text.c_str(), WhisperContextOptions{});
  if (!ctx) return TranscriptionError::local_inference(fmt::format("Model load failed: {}", kContextFailed));
  ZLOG_INFO(kTarget, "Whisper model loaded in {} ms", ms_since(start));
  return LoadedModel{name, std::make_shared<WhisperEngine>(api, ctx)};
}

bool LocalEngine::holds(const std::string& model) {
  // Runs under the slot lock, so it waits while an inference holds it.
  return slot_->with([&](const std::shared_ptr<LoadedModel>& m) { return m && m->name == model; });
}

Status LocalEngine::preload(const std::string& model) {
  // Loading again is skipped when the slot already holds that name.
  if (holds(model)) return {};
  auto loaded = load(model);
  if (!loaded.ok()) return err(loaded.error().display());
  slot_->replace(std::make_shared<LoadedModel>(std::move(loaded).value()));
  return {};
}

TranscriptionOutcome LocalEngine::transcribe(std::vector<float> samples, const std::string& language,
                                             const std::string& wanted) {
  ModelSlot& slot = *slot_;
  // The check and the load run outside the slot lock, which is why the lambda below tests the slot
  // again.
  if (!holds(wanted)) {
    auto path = model_path(app_, wanted);
    if (!path) return TranscriptionError::model_unavailable(path.error());
    // A missing file is reported before any load, with a message pointing to settings.
    if (!file_exists(*path)) {
      return TranscriptionError::model_unavailable(
          fmt::format("Whisper model not downloaded. Open settings to download {}", wanted));
    }
    auto loaded = load(wanted);
    if (!loaded) return loaded.error();
    slot.replace(std::make_shared<LoadedModel>(std::move(loaded).value()));
  }

  // The slot stays locked for the whole inference, so a preload or a second
  // dictation waits for it.
  return slot.with([&](const std::shared_ptr<LoadedModel>& model) -> TranscriptionOutcome {
    if (!model || !model->engine) {
      return TranscriptionError::local_inference("Local Whisper engine was not available after load");
    }
    // An empty recording is refused only once a model is in place, so a missing model is reported
    // first.
    if (samples.empty()) return TranscriptionError::audio_too_short();
    return run_inference(*model->engine, samples, language);
  });
}

}  // namespace zemti
