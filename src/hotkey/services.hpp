#pragma once
// What the dictation controller uses of the other subsystems, gathered so that
// tests can replace any of them: the recorder, the transcriber, the cleanup,
// typing, the accessibility check, the focus capture, the probe and the clock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder.hpp"
#include "cleanup/cleanup.hpp"
#include "common/app_handle.hpp"
#include "transcription/local.hpp"
#include "transcription/mod.hpp"

namespace zemti {

class AudioInputService;

using TypingCallback = std::function<void(std::string_view)>;

struct DictationServices {
  std::function<bool(AppHandle&)> accessibility_trusted;
  std::function<void(AppHandle&)> capture_focus;
  std::function<Result<std::shared_ptr<RecorderHandle>>(AppHandle&, const std::optional<std::string>& microphone)>
      start_recorder;
  std::function<RecordingResult(std::shared_ptr<RecorderHandle>)> stop_recorder;
  std::function<std::optional<std::string>()> cloud_api_key;
  std::function<bool()> check_online;
  std::function<TranscriptionOutcome(AppHandle&, std::vector<float> samples, std::string language, bool use_cloud)>
      transcribe;
  std::function<CleanupResult(AppHandle&, const std::string& text, const CleanupOptions& options,
                              const std::optional<std::string>& api_key, TypingCallback type)>
      clean_text;
  std::function<void(AppHandle&, std::string_view)> type_text;
  std::function<Outcome<LoadedModel>(const AppHandle&, const std::string& name)> load_whisper_model;
  // Runs `fn` after `delay` without blocking the calling thread.
  std::function<void(AppHandle&, std::chrono::milliseconds delay, std::function<void()> fn)> run_after;
};

// The services wired to the real subsystems; `audio` is the microphone service.
DictationServices real_dictation_services(std::shared_ptr<AudioInputService> audio);

// The controller's own bookkeeping: the generation of the newest recording.
// A pipeline writes the shared cells only while its recording is the newest,
// so a late pipeline never resets a recording started after it.
struct DictationSession {
  std::mutex mu;
  std::uint64_t generation = 0;
};

// Registers the services and the session in the app's state (the first
// registration wins).
void install_dictation(AppHandle& app, DictationServices services);

}  // namespace zemti
