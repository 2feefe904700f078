/*
 * Builds the running system from the platform's adapters. The constructor moves each adapter into
 * its member and wraps the members the dictation controller needs in small adapter classes
 * gathered in Bindings. Members are initialised in their declaration order in core.hpp, so each
 * may use those declared above it: bindings_ reads windows, cleanup and http_client, the
 * controller reads bindings_, and state reads the controller's cells. Destruction runs in reverse,
 * so the controller goes before the bindings it refers to, and those go before the members they
 * reference.
 */
#include "app/core.hpp"

#include "dictation/preload.hpp"
#include "dictation/registration.hpp"
#include "transcription/cloud_access.hpp"

namespace zemti {
namespace {

std::optional<LaunchCommand> own_launch_command() {
  auto cmd = current_launch_command();
  if (!cmd) return std::nullopt;
  return std::move(*cmd);
}

// An updater configuration passed in wins; otherwise the build's settings are used with the launch
// executable, or with an empty path when the launch command is unknown.
UpdaterConfig updater_config(std::optional<UpdaterConfig> given, const std::optional<LaunchCommand>& launch) {
  if (given) return std::move(*given);
  return build_updater_config(launch ? launch->executable : std::filesystem::path());
}

class AudioRecorder final : public Recorder {
 public:
  explicit AudioRecorder(std::shared_ptr<AudioInputService> audio) : audio_(std::move(audio)) {}
  Result<std::shared_ptr<RecorderHandle>> start(const std::optional<std::string>& microphone,
                                                StreamLost on_lost) override {
    // A core built without an audio service still constructs; each start then answers this error
    // instead of touching a device.
    if (!audio_) return err("No input device available");
    return start_recorder(*audio_, microphone, std::move(on_lost));
  }
  RecordingResult stop(std::shared_ptr<RecorderHandle> handle) override { return stop_recorder(std::move(handle)); }

 private:
  std::shared_ptr<AudioInputService> audio_;
};

class EngineTranscriber final : public Transcriber {
 public:
  explicit EngineTranscriber(SpeechEngines& engines) : engines_(engines) {}
  std::optional<std::string> cloud_api_key() override { return zemti::cloud_api_key(); }
  bool online() override { return check_online(); }
  // The samples are moved on to the engines, so the caller's buffer is given up.
  TranscriptionOutcome transcribe(std::vector<float> samples, const EngineSettings& settings, bool use_cloud) override {
    return engines_.transcribe(std::move(samples), settings, use_cloud);
  }

 private:
  SpeechEngines& engines_;
};

class TextCleaner final : public Cleaner {
 public:
  // Holds references to the cleanup lists and HTTP client that Core owns; Core declares both
  // before bindings_, so they are destroyed after this cleaner.
  TextCleaner(const CleanupState& lists, const HttpClient& client) : lists_(lists), client_(client) {}
  CleanupResult clean(const std::string& text, const CleanupOptions& options, const std::optional<std::string>& api_key,
                      const TypingCallback& type) override {
    return clean_text(text, options, lists_, api_key, client_, type);
  }

 private:
  const CleanupState& lists_;
  const HttpClient& client_;
};

class InjectorTypist final : public Typist {
 public:
  explicit InjectorTypist(Injector& injector) : injector_(injector) {}
  bool accessibility_trusted() override { return injector_.accessibility_trusted(); }
  void capture_focus() override { injector_.capture_focus(); }
  void clear_focus() override { injector_.clear_focus(); }
  std::unique_ptr<TypingSession> begin_typing() override {
    // Adapts the injector's session to the controller's TypingSession; the wrapper owns the
    // injector session and forwards each typed piece and the finish.
    struct Session final : TypingSession {
      std::unique_ptr<Injector::Session> s;
      void type(std::string_view piece) override { s->type(piece); }
      std::optional<std::string> finish() override { return s->finish(); }
    };
    auto out = std::make_unique<Session>();
    out->s = injector_.begin_dictation();
    return out;
  }

 private:
  Injector& injector_;
};

// The hotkey's keys as the shortcut service sees them.
class ShortcutKeys final : public HotkeyKeys {
 public:
  explicit ShortcutKeys(std::shared_ptr<ShortcutService> shortcuts) : shortcuts_(std::move(shortcuts)) {}
  bool wait_released(std::chrono::milliseconds bound) override { return shortcuts_->wait_pressed_keys_released(bound); }

 private:
  std::shared_ptr<ShortcutService> shortcuts_;
};

InjectionPorts with_hotkey_keys(InjectionPorts ports, const std::shared_ptr<ShortcutService>& shortcuts) {
  // Keys given by the caller are kept; one is built over the shortcut service only when none were
  // given and the service exists. Core calls this before moving a.shortcuts into its own member,
  // which works because injection is declared before shortcuts.
  if (!ports.hotkey_keys && shortcuts) ports.hotkey_keys = std::make_shared<ShortcutKeys>(shortcuts);
  return ports;
}

class EventStatusSink final : public StatusSink {
 public:
  EventStatusSink(EventSink& events, WindowPort& windows) : events_(events), windows_(windows) {}
  Status emit(std::string_view event, std::string payload_json) override {
    return events_.emit(event, std::move(payload_json));
  }
  void update_indicator() override { windows_.update_mic_indicator_window(); }

 private:
  EventSink& events_;
  WindowPort& windows_;
};

}  // namespace

struct Core::Bindings {
  AudioRecorder recorder;
  EngineTranscriber transcriber;
  TextCleaner cleaner;
  InjectorTypist typist;
  RuntimeScheduler scheduler;
  EventStatusSink status;
};

Core::Core(CoreAdapters a)
    : app_(AppOptions{std::move(a.data_dir), std::move(a.runtime), std::move(a.events)}),
      settings(app_.stores()),
      http_client(std::make_shared<HttpClient>(std::move(a.http))),
      audio(std::move(a.audio)),
      microphones(audio),
      local_engine(app_, std::move(a.whisper)),
      engines(app_.runtime(), local_engine, http_client),
      cleanup(make_cleanup_state()),
      injection(with_hotkey_keys(std::move(a.injection), a.shortcuts)),
      shortcuts(std::move(a.shortcuts)),
      windows(a.windows ? std::move(a.windows) : std::make_shared<NullWindowPort>()),
      bindings_(new Bindings{AudioRecorder(audio), EngineTranscriber(engines), TextCleaner(*cleanup, *http_client),
                             InjectorTypist(injection), RuntimeScheduler(app_.runtime()),
                             EventStatusSink(app_.events(), *windows)}),
      controller(settings, bindings_->recorder, bindings_->transcriber, bindings_->cleaner, bindings_->typist,
                 bindings_->scheduler, bindings_->status),
      state{controller.status(), controller.mode(), controller.recorder(),
            local_engine.slot(), injection.focus(), http_client},
      launch(a.launch ? std::move(a.launch) : own_launch_command()),
      updater(updater_config(std::move(a.updater), launch), *http_client) {}

Core::~Core() {
  // An unregister failure is ignored, so the runtime is still shut down; shutdown waits for the
  // tasks that setup spawned with a raw pointer to this core.
  if (shortcuts) (void)shortcuts->unregister_all();
  runtime().shutdown();
}

Status Core::register_hotkeys() {
  if (!shortcuts) return err("This platform has no global shortcut service");
  return zemti::register_hotkeys(*shortcuts, controller, settings.current());
}

Status Core::preload_local_engine() {
  return zemti::preload_local_engine(runtime(), local_engine, settings.current().local_model);
}

Status Core::relaunch() {
  if (!launch) return err("Could not restart: this program's executable is unknown");
  if (shortcuts) (void)shortcuts->unregister_all();
  auto started = start_process(*launch);
  // The hotkeys were released before the start. When the start fails they are registered again,
  // with that call's own failure ignored, so this process keeps working, and the start error is
  // answered.
  if (!started) {
    (void)register_hotkeys();
    return err(started.error());
  }
  return {};
}

}  // namespace zemti
