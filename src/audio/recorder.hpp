#pragma once
// One recording: start (device, stream, worker), the audio worker that turns
// chunks into 16,000 Hz mono denoised samples, and stop with the silence trim.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "audio/chunk_channel.hpp"
#include "audio/input_service.hpp"
#include "audio/noise.hpp"
#include "audio/resample.hpp"
#include "common/result.hpp"

namespace zemti {

// The three cells a recording shares between its holder and its worker.

// The input level: the worker writes the RMS of each resampled block, the level
// command reads it. Lock-free, so neither ever waits for the other.
class LevelCell {
 public:
  explicit LevelCell(float initial = 0.0f) : value_(initial) {}
  float read() const noexcept { return value_.load(std::memory_order_relaxed); }
  void write(float value) noexcept { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<float> value_;
};

// The stop flag. Setting it also wakes the worker's wait for a chunk, so that
// the worker sees the stop at once rather than at the end of its wait.
class StopCell {
 public:
  explicit StopCell(bool initial = false, ChunkWaker waker = {}) : value_(initial), waker_(std::move(waker)) {}
  bool read() const noexcept { return value_.load(std::memory_order_acquire); }
  void write(bool value) noexcept {
    value_.store(value, std::memory_order_release);
    if (value) waker_.wake();
  }

 private:
  std::atomic<bool> value_;
  ChunkWaker waker_;
};

// The recording's 16,000 Hz mono samples: the worker appends, the stop takes
// them all. The lock is held only for the copy.
class SamplesCell {
 public:
  // Room for a minute up front: pages are touched only as samples arrive, and
  // a usual recording never moves its samples to grow.
  SamplesCell() { value_.reserve(60 * 16000); }
  void append(std::span<const float> samples) {
    if (samples.empty()) return;
    std::lock_guard lock(mu_);
    value_.insert(value_.end(), samples.begin(), samples.end());
  }
  std::vector<float> take() {
    std::lock_guard lock(mu_);
    return std::exchange(value_, {});
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return value_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<float> value_;
};

inline constexpr std::chrono::seconds kMaxRecording{300};
inline constexpr std::chrono::milliseconds kReceiveWait{10};
// A playing stream delivers a buffer every few tens of milliseconds, silence
// included; one that delivers nothing this long has stopped (a sound server
// that hangs, a device that stalls).
inline constexpr std::chrono::milliseconds kStreamStall{3000};
// The first buffer may take longer: some devices start slowly (a Bluetooth
// headset switches its profile when its microphone opens).
inline constexpr std::chrono::milliseconds kFirstBufferAllowance{10000};

// A plain thread with a 2 MiB stack. Released without join, it is detached.
class WorkerThread {
 public:
  static Result<WorkerThread> spawn(std::function<void()> body);
  WorkerThread(WorkerThread&& other) noexcept;
  WorkerThread& operator=(WorkerThread&&) = delete;
  WorkerThread(const WorkerThread&) = delete;
  ~WorkerThread();
  void join();
  void detach();

 private:
  explicit WorkerThread(pthread_t t) : thread_(t), joinable_(true) {}
  pthread_t thread_{};
  bool joinable_ = false;
};

// The live recording; its single holder owns the stream and the worker.
class RecorderHandle {
 public:
  RecorderHandle(std::shared_ptr<LevelCell> level, std::shared_ptr<SamplesCell> samples,
                 std::shared_ptr<StopCell> stop, std::unique_ptr<InputStream> stream,
                 std::uint32_t sample_rate, std::uint16_t channels,
                 std::optional<WorkerThread> worker);
  RecorderHandle(const RecorderHandle&) = delete;
  RecorderHandle& operator=(const RecorderHandle&) = delete;
  // Releases the cells, then the worker (detached, not told to stop), then the
  // stream, which lets go of the data callback and so disconnects the worker.
  ~RecorderHandle();

  // The release of the destructor, callable early; idempotent.
  void release();

  // The last RMS input level the worker measured, in [0, 1].
  float input_level() const { return level ? level->read() : 0.0f; }

  std::shared_ptr<LevelCell> level;
  std::shared_ptr<SamplesCell> samples;
  std::shared_ptr<StopCell> stop;
  std::unique_ptr<InputStream> stream;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::optional<WorkerThread> worker;
};

struct RecordingResult {
  std::vector<float> samples;  // 16,000 Hz mono, trimmed
  float duration_secs = 0.0f;
  bool is_all_silence = true;
};

// Opens the preferred (else the default) microphone, starts the stream and the
// worker. Error texts: "No input device available", "Failed to get default
// input config: {}", "Unsupported sample format: {}", "Failed to build input
// stream: {}", "Failed to start stream: {}", "Failed to start audio worker: {}";
// "No input device available: {}" names why, when the service could not be
// asked for its default device. `on_lost` hears of a stream that fails while
// the recording runs, and of one that stops delivering (for `kStreamStall`,
// or `kFirstBufferAllowance` before its first buffer), with the stream's
// account of why.
Result<std::shared_ptr<RecorderHandle>> start_recorder(AudioInputService& service,
                                                       const std::optional<std::string>& preferred_microphone,
                                                       StreamLost on_lost = {});

// Sets the stop flag, joins the worker, trims the samples and releases the
// recording (the stream last). Blocking; never fails. A null handle yields an
// empty, all-silence result.
RecordingResult stop_recorder(std::shared_ptr<RecorderHandle> handle);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct WorkerParams {
  std::unique_ptr<ChunkSource> receiver;
  std::shared_ptr<LevelCell> level;
  std::shared_ptr<SamplesCell> samples;
  std::shared_ptr<StopCell> stop;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool denoise = true;
  MonotonicClock now;  // steady_clock::now when empty
  // Called once, on the worker's thread, when no chunk has come for
  // `stall_after` (counted from the last chunk; from the start, before the
  // first chunk, for `first_chunk_after`) while the stop flag is not set. The
  // worker goes on.
  std::function<void()> on_stall;
  std::chrono::milliseconds stall_after = kStreamStall;
  std::chrono::milliseconds first_chunk_after = kFirstBufferAllowance;
};

// The worker thread's body. Never throws.
void audio_worker(WorkerParams params);

// Resamples one block, stores its level, denoises it and appends the result.
// A failure is logged and the block is lost.
void resample_block(std::span<const float> block, MonoResampler& resampler,
                    NoiseSuppressor& suppressor, LevelCell& level, SamplesCell& samples);

// RMS of the samples (0 for none), capped at 1.0.
float block_level(std::span<const float> samples);

}  // namespace zemti
