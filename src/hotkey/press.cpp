/*
 * Drives the dictation controller from hotkey events. A press starts a recording when idle, stops
 * it when recording in toggle mode, and is ignored while processing or done; a release stops only
 * a recording that has an active mode. Stopping takes the recorder out of its cell, moves the
 * status to processing and hands the recording, its mode and the session generation to the
 * pipeline.
 */
#include "hotkey/press.hpp"

#include "common/log.hpp"
#include "hotkey/pipeline.hpp"
#include "hotkey/services.hpp"
#include "hotkey/status.hpp"
#include "injection/inject.hpp"
#include "settings/store.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::hotkey";
}  // namespace

void handle_hotkey_press(AppHandle& app, bool override_mode) {
  auto services = app.state<DictationServices>();
  auto session = app.state<DictationSession>();
  auto& state = *app.state<AppStateContainer>();
  DictationStatus status = current_status(app);
  Settings settings = load_settings(app);
  // The override flips the configured mode: with cloud in the settings, an override press records
  // in the other mode.
  TranscriptionMode mode = override_mode ? other_mode(settings.mode) : settings.mode;

  if (status == DictationStatus::Processing || status == DictationStatus::Done) {
    ZLOG_DEBUG(kTarget, "Hotkey pressed during {}, ignoring", display(status));
    return;
  }
  if (status == DictationStatus::Recording) {
    // In hold mode a press while recording is the key's auto-repeat; the release handler does the
    // stop.
    if (settings.hotkey_mode == HotkeyMode::Hold) {
      ZLOG_DEBUG(kTarget, "Ignoring key repeat in hold mode");
      return;
    }
    // The mode stored when the recording began wins over the one computed from this press; the
    // computed mode is used only when none is stored.
    stop_recording_and_process(app, state.mode->read().value_or(mode));
    return;
  }

  // Checked before the focus capture and the recorder start, so a refusal leaves nothing to undo.
  if (!services->accessibility_trusted(app)) {
    (void)emit_injection_error(app, accessibility_missing_text());
    return;
  }
  services->capture_focus(app);
  auto recorder = services->start_recorder(app, settings.microphone);
  if (!recorder.ok()) {
    ZLOG_ERROR(kTarget, "Failed to start recording: {}", recorder.error());
    // The focus captured above is cleared because no recording will use it.
    clear_captured_focus(app);
    (void)emit_recording_error(app, recorder.error());
    return;
  }
  // The lock is held to the end of the function, so the generation bump, the recorder store, the
  // status and mode writes and the event happen together for any other holder of the session lock.
  std::lock_guard lock(session->mu);
  // Incrementing makes the generation of every earlier pipeline stale.
  ++session->generation;
  state.recorder->replace(std::move(recorder).value());
  set_status(app, DictationStatus::Recording);
  set_active_mode(app, mode);
  ZLOG_INFO(kTarget, "Recording started (mode: {})", display(mode));
  emit_state_changed(app, DictationStatus::Recording, mode);
}

void handle_hotkey_release(AppHandle& app) {
  if (current_status(app) != DictationStatus::Recording) return;
  auto mode = app.state<AppStateContainer>()->mode->read();
  if (!mode) return;
  stop_recording_and_process(app, *mode);
}

void stop_recording_and_process(AppHandle& app, TranscriptionMode mode) {
  auto session = app.state<DictationSession>();
  // take() empties the cell, so a second stop, such as a release after a toggle stop, finds no
  // handle.
  auto handle = app.state<AppStateContainer>()->recorder->take();
  std::unique_lock lock(session->mu);
  // Without a recorder there is nothing to process: back to idle with no mode.
  if (!handle) {
    set_status(app, DictationStatus::Idle);
    emit_state_changed(app, DictationStatus::Idle, std::nullopt);
    return;
  }
  set_status(app, DictationStatus::Processing);
  emit_state_changed(app, DictationStatus::Processing, mode);
  std::uint64_t generation = session->generation;
  // The generation read under the lock is the one passed on; the lock is not held over the spawn.
  lock.unlock();
  spawn_dictation_pipeline(app, std::move(handle), mode, generation);
}

}  // namespace zemti
