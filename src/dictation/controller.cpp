/*
 * Drives one dictation session through Idle, Recording and Processing. A hotkey press opens the
 * microphone on a scheduler task; a second press, or a release in hold mode, hands the recorder
 * handle to run_pipeline on another task; cancel drops it. session_mu_ guards the session, and
 * generation_ rises with each start so that late callbacks from an older session are ignored.
 * While the microphone opens, starting_ holds that generation and any stop that came early, which
 * start_recording applies once the stream exists. Handles are released outside the lock, because
 * releasing a stream waits for the audio service.
 */
#include "common/log.hpp"
#include "dictation/controller.hpp"
#include "injection/inject.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::hotkey";
}  // namespace

DictationController::DictationController(SettingsStore& settings, Recorder& recorder, Transcriber& transcriber,
                                         Cleaner& cleaner, Typist& typist, Scheduler& scheduler,
                                         StatusSink& status_sink)
    : settings_(settings),
      recorder_port_(recorder),
      transcriber_(transcriber),
      cleaner_(cleaner),
      typist_(typist),
      scheduler_(scheduler),
      sink_(status_sink) {}

void DictationController::reset_to_idle() {
  set_status(DictationStatus::Idle);
  set_active_mode(std::nullopt);
  clear_captured_focus();
  emit_state_changed(sink_, DictationStatus::Idle, std::nullopt);
}

void DictationController::fail_to_idle(const std::string& error) {
  set_status(DictationStatus::Idle);
  set_active_mode(std::nullopt);
  clear_captured_focus();
  (void)emit_recording_error(sink_, error);
  emit_state_changed(sink_, DictationStatus::Idle, std::nullopt);
}

// Releases matter only in hold mode; in toggle mode the next press stops the recording.
void DictationController::on_shortcut(bool override_mode, bool hold, ShortcutState state) {
  if (state == ShortcutState::Pressed) {
    handle_hotkey_press(override_mode);
  } else if (hold) {
    handle_hotkey_release();
  }
}

void DictationController::handle_hotkey_press(bool override_mode) {
  DictationStatus status = current_status();
  Settings settings = settings_.current();
  TranscriptionMode mode = override_mode ? other_mode(settings.mode) : settings.mode;

  // Presses while a result is being processed or shown are dropped.
  if (status == DictationStatus::Processing || status == DictationStatus::Done) {
    ZLOG_DEBUG(kTarget, "Hotkey pressed during {}, ignoring", display(status));
    return;
  }
  if (status == DictationStatus::Recording) {
    if (settings.hotkey_mode == HotkeyMode::Hold) {
      ZLOG_DEBUG(kTarget, "Ignoring key repeat in hold mode");
      return;
    }
    // Toggle mode: the second press stops. It uses the mode stored at start when there is one,
    // else the mode of this press.
    stop_recording_and_process(mode_->read().value_or(mode));
    return;
  }

  // Checked before focus is captured and the generation is raised, so a refusal leaves the session
  // Idle.
  if (!typist_.accessibility_trusted()) {
    (void)emit_injection_error(sink_, accessibility_missing_text());
    return;
  }
  typist_.capture_focus();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(session_mu_);
    // Status and starting_ are set under the lock with the new generation. A stop that arrives
    // before the microphone opens then finds starting_ and is deferred rather than lost.
    generation = ++generation_;
    starting_ = Starting{generation, std::nullopt};
    set_status(DictationStatus::Recording);
    set_active_mode(mode);
    emit_state_changed(sink_, DictationStatus::Recording, mode);
  }
  // Opening the microphone waits for the sound server: never on this thread.
  scheduler_.spawn(
      [this, generation, mode, microphone = settings.microphone] { start_recording(generation, mode, microphone); });
}

void DictationController::start_recording(std::uint64_t generation, TranscriptionMode mode,
                                          const std::optional<std::string>& microphone) {
  // Collects two facts from different threads: the loss description from the audio callback, and
  // the generation once the start is accepted. report_when_known acts only when both are known,
  // whichever comes second, and only the first loss is kept.
  auto lost = std::make_shared<LostStream>();
  auto started = recorder_port_.start(microphone, [this, lost](const std::string& description) {
    std::lock_guard guard(lost->mu);
    if (lost->description) return;
    lost->description = description;
    report_when_known(*lost);
  });
  std::shared_ptr<RecorderHandle> unwanted;  // released outside the lock
  {
    std::unique_lock lock(session_mu_);
    // The start is wanted only if no cancel or newer start replaced starting_ meanwhile.
    const bool wanted = starting_ && starting_->generation == generation;
    const std::optional<TranscriptionMode> stop = wanted ? starting_->stop : std::nullopt;
    if (wanted) starting_.reset();
    if (!started.ok()) {
      ZLOG_ERROR(kTarget, "Failed to start recording: {}", started.error());
      // A failed start for a session that was already cancelled is only logged.
      if (!wanted) return;
      fail_to_idle(started.error());
      return;
    }
    if (wanted) {
      recorder_->replace(std::move(started).value());
      ZLOG_INFO(kTarget, "Recording started (mode: {})", display(mode));
      {
        std::lock_guard guard(lost->mu);
        lost->generation = generation;
        report_when_known(*lost);
      }
      // A stop requested while the microphone was opening is applied now, under the same lock.
      if (stop) stop_locked(*stop, lock);
      return;
    }
    // The stream opened, but its session is gone; it is released after unlocking.
    unwanted = std::move(started).value();
  }
  ZLOG_DEBUG(kTarget, "The recording was cancelled while the microphone was being opened");
  unwanted.reset();
}

// Never on the audio service's thread, which the release of the stream waits for.
void DictationController::report_when_known(const LostStream& lost) {
  if (!lost.generation || !lost.description) return;
  scheduler_.spawn([this, generation = *lost.generation, description = *lost.description] {
    end_lost_recording(generation, description);
  });
}

void DictationController::end_lost_recording(std::uint64_t generation, const std::string& description) {
  std::shared_ptr<RecorderHandle> handle;
  {
    std::unique_lock lock(session_mu_);
    // Losses from an older session, or from one no longer recording, are ignored.
    if (generation_ != generation || current_status() != DictationStatus::Recording) return;
    handle = recorder_->read();
    // Without its handle the recording is being stopped: the pipeline has it.
    if (!handle) return;
    ZLOG_WARN(kTarget, "Recording ended: {}", description);
    const bool recorded = handle->samples != nullptr && handle->samples->size() > 0;
    if (recorded) {
      // What was said so far goes on as after a stop; the notice comes first,
      // so that the pages show the processing that follows it.
      (void)emit_recording_error(sink_, fmt::format("The recording stopped early: {}", description));
      handle.reset();
      stop_locked(mode_->read().value_or(settings_.current().mode), lock);
      return;
    }
    // Nothing was recorded: the handle is taken so the session ends Idle, and released after the
    // lock.
    handle = recorder_->take();
    fail_to_idle(fmt::format("The recording stopped: {}", description));
  }
  // Released outside the lock: releasing the stream waits for the audio service.
  handle.reset();
}

void DictationController::handle_hotkey_release() {
  if (current_status() != DictationStatus::Recording) return;
  auto mode = mode_->read();
  if (!mode) return;
  stop_recording_and_process(*mode);
}

void DictationController::stop_recording_and_process(TranscriptionMode mode) {
  std::unique_lock lock(session_mu_);
  // starting_ still holding this generation means the microphone is not open yet; start_recording
  // applies the stored mode.
  if (starting_ && starting_->generation == generation_) {
    starting_->stop = mode;
    return;
  }
  stop_locked(mode, lock);
}

void DictationController::stop_locked(TranscriptionMode mode, std::unique_lock<std::mutex>& lock) {
  // Without a handle there is nothing to process, so the session simply returns to Idle.
  auto handle = recorder_->take();
  if (!handle) {
    set_status(DictationStatus::Idle);
    emit_state_changed(sink_, DictationStatus::Idle, std::nullopt);
    return;
  }
  set_status(DictationStatus::Processing);
  emit_state_changed(sink_, DictationStatus::Processing, mode);
  // The pipeline task gets the generation current at the stop.
  std::uint64_t generation = generation_;
  lock.unlock();
  scheduler_.spawn([this, handle = std::move(handle), mode, generation]() mutable {
    run_pipeline(std::move(handle), mode, generation);
  });
}

void DictationController::cancel() {
  std::shared_ptr<RecorderHandle> handle;
  {
    std::lock_guard lock(session_mu_);
    // Clearing starting_ makes a pending start_recording find itself unwanted and release its
    // stream.
    starting_.reset();
    handle = recorder_->take();
    reset_to_idle();
  }
  // Dropping the handle stops the input stream.
  handle.reset();
}

}  // namespace zemti
