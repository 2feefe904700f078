#pragma once
// The composition root: the running system as one object with named members,
// built once from the platform's adapters and handed to the shell and the
// command table. Tests build it the same way with fakes for the adapters.
#include <filesystem>
#include <memory>
#include <optional>

#include "audio/device_list_question.hpp"
#include "audio/input_service.hpp"
#include "cleanup/cleanup.hpp"
#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "dictation/controller.hpp"
#include "dictation/shortcuts.hpp"
#include "injection/inject.hpp"
#include "settings/store.hpp"
#include "transcription/dispatch.hpp"
#include "transcription/local.hpp"
#include "transcription/whisper_seam.hpp"
#include "update/relaunch.hpp"
#include "update/updater.hpp"
#include "app_windows/window_port.hpp"

namespace zemti {

// What the core runs on. Left empty: a runtime is built, events and the
// indicator go nowhere, recording fails with "No input device available",
// typing is not permitted and registering hotkeys fails.
struct CoreAdapters {
  std::optional<std::filesystem::path> data_dir;  // the application data folder
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventSink> events;
  std::shared_ptr<WindowPort> windows;
  std::shared_ptr<AudioInputService> audio;
  InjectionPorts injection;
  std::shared_ptr<ShortcutService> shortcuts;
  std::shared_ptr<WhisperApi> whisper = linked_whisper_api();  // null: no local engine
  HttpClientConfig http = shared_client_config();
  // The program as it was started: what a relaunch starts and the file an
  // update replaces. Left empty: this process's, read when the core is built.
  std::optional<LaunchCommand> launch;
  // Replaces the build's updater settings (endpoint, key, executable).
  std::optional<UpdaterConfig> updater;
};

// The application's state record: the cells of the dictation under way, each
// owned by its subsystem and reached here by reference, and the shared HTTP
// client. Each cell has its own lock; no code holds two of them at once.
struct AppStateContainer {
  std::shared_ptr<StatusCell> status;
  std::shared_ptr<ModeCell> mode;
  std::shared_ptr<RecorderCell> recorder;
  std::shared_ptr<ModelSlot> loaded_model;
  std::shared_ptr<FocusCell> focus;
  std::shared_ptr<const HttpClient> http_client;
};

class Core {
 public:
  explicit Core(CoreAdapters adapters);
  // Drops the hotkey handlers, then waits for the runtime's tasks.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  AppHandle& app() { return app_; }  // data folder, stores, events, runtime
  Runtime& runtime() const { return app_.runtime(); }
  EventSink& events() const { return app_.events(); }

 private:
  struct Bindings;
  AppHandle app_;

 public:
  SettingsStore settings;
  const std::shared_ptr<const HttpClient> http_client;
  const std::shared_ptr<AudioInputService> audio;
  DeviceListQuestion microphones;  // the microphone list, one question at a time
  LocalEngine local_engine;
  SpeechEngines engines;
  const std::shared_ptr<CleanupState> cleanup;
  Injector injection;
  const std::shared_ptr<ShortcutService> shortcuts;
  const std::shared_ptr<WindowPort> windows;

 private:
  std::unique_ptr<Bindings> bindings_;  // the controller's ports over the members above

 public:
  DictationController controller;
  const AppStateContainer state;
  const std::optional<LaunchCommand> launch;  // nothing when the system could not tell
  Updater updater;

  // Registers the hotkeys of the stored settings.
  Status register_hotkeys();
  // Loads the stored settings' local model unless it is loaded (blocks).
  Status preload_local_engine();
  // Releases the hotkeys and starts the program again as it was started; the
  // caller then ends this process. When the start fails the hotkeys are
  // registered again and the error is answered.
  Status relaunch();
};

}  // namespace zemti
