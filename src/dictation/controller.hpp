#pragma once
// The dictation controller: hotkey presses and releases start and stop a
// recording, and a stopped recording goes through the pipeline (transcribe,
// clean, type, report) back to idle. It owns the status, the active mode and
// the recording under way; everything else it reaches through the interfaces
// handed to its constructor. Defined in controller.cpp; the pipeline's stages
// in pipeline.cpp.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "common/cell.hpp"
#include "dictation/ports.hpp"
#include "dictation/shortcuts.hpp"
#include "dictation/status.hpp"
#include "settings/store.hpp"

namespace zemti {

using StatusCell = Cell<DictationStatus>;
using ModeCell = Cell<std::optional<TranscriptionMode>>;
using RecorderCell = Cell<std::shared_ptr<RecorderHandle>>;

class DictationController {
 public:
  // Every reference must outlive the controller, and the scheduler's tasks
  // must be finished before it goes.
  DictationController(SettingsStore& settings, Recorder& recorder, Transcriber& transcriber, Cleaner& cleaner,
                      Typist& typist, Scheduler& scheduler, StatusSink& status_sink);

  // Its cells, each a separately shared value behind its own lock; no code
  // holds two of them at once.
  const std::shared_ptr<StatusCell>& status() const { return status_; }
  const std::shared_ptr<ModeCell>& mode() const { return mode_; }
  const std::shared_ptr<RecorderCell>& recorder() const { return recorder_; }

  // A press of the primary (override off) or the override hotkey; also the
  // toggle_dictation command. A press that starts a recording shows it at
  // once and opens the microphone on the worker pool (the sound server may be
  // slow, or hang); a failure to open it is a "recording-error" and idle.
  void handle_hotkey_press(bool override_mode);
  void handle_hotkey_release();
  // The handler of a registered hotkey. `hold` is the hotkey mode at
  // registration time: only then does a release stop a recording.
  void on_shortcut(bool override_mode, bool hold, ShortcutState state);
  // Takes the recording out of its cell and starts the pipeline on it. While
  // the microphone is still being opened, the stop follows once it is.
  void stop_recording_and_process(TranscriptionMode mode);
  // The cancel_dictation command: drops the recording under way (one still
  // being opened is dropped when it opens), clears the mode and the focus,
  // "state-changed" idle. A pipeline already running goes on.
  void cancel();

  DictationStatus current_status() const { return status_->read(); }
  void set_status(DictationStatus status) { status_->write(status); }
  void set_active_mode(std::optional<TranscriptionMode> mode) { mode_->write(mode); }
  void clear_captured_focus() { typist_.clear_focus(); }
  // The reset of every early exit: idle, no mode, no focus, "state-changed" idle.
  void reset_to_idle();
  // The same after a failure: idle, no mode, no focus, then "recording-error"
  // with `error` and "state-changed" idle.
  void fail_to_idle(const std::string& error);

 private:
  // What a recording's stream reports from the audio service's thread, held
  // until the recording is stored (its generation known), so that a stream
  // that fails at once is reported all the same, and only once.
  struct LostStream {
    std::mutex mu;
    std::optional<std::uint64_t> generation;
    std::optional<std::string> description;
  };
  // Under `lost->mu`: once both the failure and the generation are known,
  // ends the recording from the worker pool.
  void report_when_known(const LostStream& lost);
  // On the worker pool: opens the microphone for the recording `generation`
  // and hands it over, unless it was cancelled meanwhile.
  void start_recording(std::uint64_t generation, TranscriptionMode mode, const std::optional<std::string>& microphone);
  // Under `session_mu_`, which it releases: the stop of the recording in the
  // cell (see stop_recording_and_process).
  void stop_locked(TranscriptionMode mode, std::unique_lock<std::mutex>& lock);
  // Ends the recording `generation` whose stream failed or stalled, if it
  // still runs. What it recorded goes through the pipeline as after a stop,
  // after a "recording-error" that says it stopped early and why; one that
  // recorded nothing is a "recording-error" and back to idle.
  void end_lost_recording(std::uint64_t generation, const std::string& description);
  void run_pipeline(std::shared_ptr<RecorderHandle> recorder, TranscriptionMode requested, std::uint64_t generation);
  void cleanup_stage(const std::string& transcript, const Settings& settings, TranscriptionMode requested,
                     const std::optional<std::string>& key, bool use_cloud, bool fell_back, float duration_secs,
                     std::uint64_t transcription_ms);
  // Runs `writes` only while `generation` is the newest recording, so that a
  // late pipeline never resets a recording started after it.
  template <class F>
  void if_current(std::uint64_t generation, F&& writes) {
    std::lock_guard lock(session_mu_);
    if (generation_ == generation) writes();
  }

  SettingsStore& settings_;
  Recorder& recorder_port_;
  Transcriber& transcriber_;
  Cleaner& cleaner_;
  Typist& typist_;
  Scheduler& scheduler_;
  StatusSink& sink_;

  const std::shared_ptr<StatusCell> status_ = std::make_shared<StatusCell>(DictationStatus::Idle);
  const std::shared_ptr<ModeCell> mode_ = std::make_shared<ModeCell>();
  const std::shared_ptr<RecorderCell> recorder_ = std::make_shared<RecorderCell>();

  // Taken before any cell lock (a cell lock is never held while taking it);
  // a lost stream's own lock may be taken under it.
  std::mutex session_mu_;
  std::uint64_t generation_ = 0;  // of the newest recording
  // The recording whose microphone is being opened, and the stop asked for
  // meanwhile (with the recording's mode); under `session_mu_`.
  struct Starting {
    std::uint64_t generation = 0;
    std::optional<TranscriptionMode> stop;
  };
  std::optional<Starting> starting_;
};

}  // namespace zemti
