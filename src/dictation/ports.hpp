#pragma once
// What the dictation controller uses of the rest of the system, one small
// interface each: the recorder, the transcriber, the cleanup, typing, the
// scheduler and the sink of its status events. The composition root binds them
// to the real subsystems; tests put fakes in their place.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recorder.hpp"
#include "cleanup/cleanup.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"
#include "transcription/dispatch.hpp"
#include "transcription/result.hpp"

namespace zemti {

class Recorder {
 public:
  virtual ~Recorder() = default;
  // Opens the microphone (the preferred one, else the default) and starts
  // recording. `on_lost` is called, on the audio service's thread or the
  // recording's worker, when the recording's stream fails (the sound server
  // or the device went away) or stops delivering audio, with why.
  virtual Result<std::shared_ptr<RecorderHandle>> start(const std::optional<std::string>& microphone,
                                                        StreamLost on_lost) = 0;
  // Stops and trims. Blocking.
  virtual RecordingResult stop(std::shared_ptr<RecorderHandle> handle) = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual std::optional<std::string> cloud_api_key() = 0;
  // The connectivity probe. Blocking.
  virtual bool online() = 0;
  // Runs exactly one engine. Blocking; called from a runtime task.
  virtual TranscriptionOutcome transcribe(std::vector<float> samples, const EngineSettings& settings,
                                          bool use_cloud) = 0;
};

class Cleaner {
 public:
  virtual ~Cleaner() = default;
  // Cleans, optionally polishes, and types the result through `type`.
  virtual CleanupResult clean(const std::string& text, const CleanupOptions& options,
                              const std::optional<std::string>& api_key, const TypingCallback& type) = 0;
};

// The typing of one dictation's text, piece by piece, into the application
// that had the focus when the recording began.
class TypingSession {
 public:
  virtual ~TypingSession() = default;
  // Errors are handled (logged) by the session.
  virtual void type(std::string_view piece) = 0;
  // Ends the typing. When some of the text could not be typed where it
  // belonged (it is on the clipboard then), the "injection-error" text.
  virtual std::optional<std::string> finish() = 0;
};

class Typist {
 public:
  virtual ~Typist() = default;
  virtual bool accessibility_trusted() = 0;
  virtual void capture_focus() = 0;
  virtual void clear_focus() = 0;
  // Starts typing a dictation into the application captured now.
  virtual std::unique_ptr<TypingSession> begin_typing() = 0;
};

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Runs `task` on the worker pool.
  virtual void spawn(std::function<void()> task) = 0;
  // Runs `job` on the blocking pool and waits for it; an exception it throws
  // comes out here.
  virtual void run_blocking(std::function<void()> job) = 0;
  // Runs `fn` after `delay` without blocking the calling thread.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

class RuntimeScheduler : public Scheduler {
 public:
  explicit RuntimeScheduler(Runtime& runtime) : runtime_(runtime) {}
  void spawn(std::function<void()> task) override { runtime_.spawn(std::move(task)); }
  void run_blocking(std::function<void()> job) override { runtime_.spawn_blocking(std::move(job)).get(); }
  void run_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    runtime_.run_after(delay, std::move(fn));
  }

 private:
  Runtime& runtime_;
};

// Where the controller's events go: the pages and the indicator window.
class StatusSink {
 public:
  virtual ~StatusSink() = default;
  virtual Status emit(std::string_view event, std::string payload_json) = 0;
  virtual void update_indicator() = 0;
};

}  // namespace zemti
