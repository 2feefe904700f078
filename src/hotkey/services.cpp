/*
 * Builds the production DictationServices, each member a std::function that forwards to the real
 * subsystem, and installs it together with a fresh DictationSession in the app's state. Tests can
 * build their own DictationServices and pass it to install_dictation instead.
 */
#include "hotkey/services.hpp"

#include "audio/input_service.hpp"
#include "cleanup/cleanup.hpp"
#include "injection/inject.hpp"
#include "settings/state.hpp"
#include "transcription/dispatch.hpp"

namespace zemti {

DictationServices real_dictation_services(std::shared_ptr<AudioInputService> audio) {
  DictationServices s;
  s.accessibility_trusted = [](AppHandle& app) { return accessibility_trusted(app); };
  s.capture_focus = [](AppHandle& app) { capture_focus(app); };
  // Captures the shared_ptr by value, so the audio service lives at least as long as this function
  // object.
  s.start_recorder = [audio](AppHandle&, const std::optional<std::string>& microphone) {
    return start_recorder(*audio, microphone);
  };
  s.stop_recorder = [](std::shared_ptr<RecorderHandle> handle) { return stop_recorder(std::move(handle)); };
  s.cloud_api_key = [] { return cloud_api_key(); };
  s.check_online = [] { return check_online(); };
  // The sample buffer and language are moved on rather than copied at this layer.
  s.transcribe = [](AppHandle& app, std::vector<float> samples, std::string language, bool use_cloud) {
    return transcribe(app, std::move(samples), std::move(language), use_cloud);
  };
  s.clean_text = [](AppHandle& app, const std::string& text, const CleanupOptions& options,
                    const std::optional<std::string>& key, TypingCallback type) {
    // The app state, the cleanup state and the HTTP client are looked up on each call, not
    // captured when the services are built.
    auto& state = *app.state<AppStateContainer>();
    return clean_text(text, options, *app.state<CleanupState>(), key, *state.http_client, std::move(type));
  };
  s.type_text = [](AppHandle& app, std::string_view text) { type_text(app, text); };
  s.load_whisper_model = [](const AppHandle& app, const std::string& name) { return load_whisper_model(app, name); };
  // The delay is left to the runtime's timer, so the caller does not block.
  s.run_after = [](AppHandle& app, std::chrono::milliseconds delay, std::function<void()> fn) {
    app.runtime().run_after(delay, std::move(fn));
  };
  return s;
}

void install_dictation(AppHandle& app, DictationServices services) {
  app.states().manage(std::make_shared<DictationServices>(std::move(services)));
  app.states().manage(std::make_shared<DictationSession>());
}

}  // namespace zemti
