/*
 * Runs one recording. `start_recorder` picks a device and starts a capture that sends chunks over
 * a channel, then spawns a worker thread. The worker gathers chunks into whole resampler blocks
 * and resamples them to 16,000 Hz mono. It stores each block's level, denoises it and appends it
 * to the shared samples. The holder and the worker share three cells: level, samples and stop.
 * `stop_recorder` sets the stop flag, joins the worker, then takes and trims the samples. At the
 * end of input the worker pads the last partial block, drains the resampler and flushes the
 * suppressor, in that order, so the end of the speech still reaches the samples.
 */
#include "audio/recorder.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <utility>

#include "audio/capture.hpp"
#include "audio/devices.hpp"
#include "audio/vad.hpp"
#include "common/log.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::audio::recorder";
constexpr std::size_t kWorkerStack = 2 * 1024 * 1024;

// Takes ownership of the heap copy of the body made by `spawn` and deletes it when the thread
// ends. It swallows every exception so none leaves the thread's start routine.
void* run_body(void* arg) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  try {
    (*body)();
  } catch (...) {
  }
  return nullptr;
}

}  // namespace

// --- WorkerThread ---------------------------------------------------------

Result<WorkerThread> WorkerThread::spawn(std::function<void()> body) {
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return err(std::strerror(e));
  pthread_attr_setstacksize(&attr, kWorkerStack);
  // The body is put on the heap because it must outlive this call. When thread creation fails,
  // `run_body` never runs, so it is deleted here.
  auto* arg = new std::function<void()>(std::move(body));
  pthread_t t{};
  const int e = pthread_create(&t, &attr, run_body, arg);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete arg;
    return err(std::strerror(e));
  }
  return WorkerThread(t);
}

// The source is left non-joinable, so its destructor does not detach the thread it handed over.
WorkerThread::WorkerThread(WorkerThread&& other) noexcept
    : thread_(other.thread_), joinable_(std::exchange(other.joinable_, false)) {}

WorkerThread::~WorkerThread() { detach(); }

void WorkerThread::join() {
  if (!joinable_) return;
  // The flag is cleared first, so a later `join`, `detach` or destructor does nothing.
  joinable_ = false;
  pthread_join(thread_, nullptr);
}

void WorkerThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  pthread_detach(thread_);
}

// --- RecorderHandle -------------------------------------------------------

RecorderHandle::RecorderHandle(std::shared_ptr<LevelCell> level_cell,
                               std::shared_ptr<SamplesCell> samples_cell,
                               std::shared_ptr<StopCell> stop_cell,
                               std::unique_ptr<InputStream> input_stream, std::uint32_t rate,
                               std::uint16_t channel_count, std::optional<WorkerThread> worker_thread)
    : level(std::move(level_cell)),
      samples(std::move(samples_cell)),
      stop(std::move(stop_cell)),
      stream(std::move(input_stream)),
      sample_rate(rate),
      channels(channel_count),
      worker(std::move(worker_thread)) {}

RecorderHandle::~RecorderHandle() { release(); }

void RecorderHandle::release() {
  level.reset();
  samples.reset();
  stop.reset();
  worker.reset();  // detaches a thread that was not joined
  stream.reset();
}

// --- start ----------------------------------------------------------------

Result<std::shared_ptr<RecorderHandle>> start_recorder(AudioInputService& service,
                                                       const std::optional<std::string>& preferred_microphone,
                                                       StreamLost on_lost) {
  // The sender goes to the capture and the receiver to the worker.
  auto [sender, receiver] = make_chunk_channel();
  auto device = select_input_device(service, preferred_microphone);
  if (!device) return err("No input device available: " + device.error());
  // The lookup can succeed yet find no device.
  if (!*device) return err("No input device available");
  // A copy is kept before `on_lost` is moved into the capture, so stalls can be reported to the
  // same callback.
  StreamLost on_stall = on_lost;
  auto capture = start_capture(service, **device, std::move(sender), std::move(on_lost));
  if (!capture) return err(capture.error());

  auto level = std::make_shared<LevelCell>(0.0f);
  auto samples = std::make_shared<SamplesCell>();
  auto stop = std::make_shared<StopCell>(false, receiver->waker());

  WorkerParams params;
  params.receiver = std::move(receiver);
  params.level = level;
  params.samples = samples;
  params.stop = stop;
  params.sample_rate = capture->sample_rate;
  params.channels = capture->channels;
  params.denoise = true;
  if (on_stall) {
    // The stream's reason callable is captured now and called on the worker thread when a stall is
    // detected.
    params.on_stall = [on_stall = std::move(on_stall), reason = capture->stream->stall_reason()] {
      on_stall(reason());
    };
  }
  // `WorkerParams` holds a move-only receiver, and `std::function` needs a copyable callable. The
  // lambda therefore captures a shared pointer and moves the params out when it runs.
  auto shared_params = std::make_shared<WorkerParams>(std::move(params));
  auto worker = WorkerThread::spawn([shared_params] { audio_worker(std::move(*shared_params)); });
  if (!worker) {
    // The stream is released on return, after the cells.
    return err("Failed to start audio worker: " + worker.error());
  }
  return std::make_shared<RecorderHandle>(std::move(level), std::move(samples), std::move(stop),
                                          std::move(capture->stream), capture->sample_rate,
                                          capture->channels, std::move(*worker));
}

// --- worker ---------------------------------------------------------------

float block_level(std::span<const float> out) {
  if (out.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : out) sum += x * x;
  // Example: a block of 0.5 and -0.5 has a mean square of 0.25, which gives an RMS of 0.5.
  const float rms = std::sqrt(sum / static_cast<float>(out.size()));
  return rms > 1.0f ? 1.0f : rms;
}

namespace {

// Level, noise suppression and append for one piece of resampled output.
void condition(std::span<const float> out, NoiseSuppressor& suppressor, LevelCell& level, SamplesCell& samples) {
  level.write(block_level(out));
  samples.append(suppressor.run(out));
}

}  // namespace

void resample_block(std::span<const float> block, MonoResampler& resampler,
                    NoiseSuppressor& suppressor, LevelCell& level, SamplesCell& samples) {
  auto out = resampler.process(block);
  if (!out) {
    ZLOG_WARN(kTarget, "Resample error, dropping chunk: {}", out.error());
    return;
  }
  condition(*out, suppressor, level, samples);
}

namespace {

void run_worker(WorkerParams& p) {
  ZLOG_DEBUG(kTarget, "Audio worker started");
  auto resampler = MonoResampler::create(p.sample_rate, p.channels);
  if (!resampler) {
    ZLOG_ERROR(kTarget, "Failed to create resampler: {}", resampler.error());
    return;
  }
  NoiseSuppressor suppressor(p.denoise);
  // An empty `now` falls back to the steady clock.
  const MonotonicClock now = p.now ? p.now : MonotonicClock([] { return std::chrono::steady_clock::now(); });
  const auto start = now();

  // The block is counted in interleaved samples: 1024 frames times the channel count, for example
  // 2048 for stereo.
  const std::size_t block = resampler->block_frames() * resampler->channels();
  std::vector<float> pending;
  pending.reserve(2 * block);
  AudioChunk chunk;

  auto last_chunk = start;
  bool any_chunk = false;
  bool stall_told = false;
  while (true) {
    const RecvStatus status = p.receiver->recv_for(kReceiveWait, chunk);
    if (status == RecvStatus::Chunk) {
      const auto received = now();
      last_chunk = received;
      any_chunk = true;
      pending.insert(pending.end(), chunk.begin(), chunk.end());
      std::size_t used = 0;
      // Example: with 5000 samples pending and a block of 2048, two blocks are resampled. `used`
      // becomes 4096, and the 904 left over wait for more chunks.
      while (pending.size() - used >= block) {
        resample_block(std::span<const float>(pending.data() + used, block), *resampler, suppressor,
                       *p.level, *p.samples);
        used += block;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
      // The stop flag is read only after the current chunk has been handled. Chunks still queued
      // are then taken without waiting and added to `pending`.
      if (p.stop->read()) {
        while (p.receiver->try_recv(chunk) == RecvStatus::Chunk)
          pending.insert(pending.end(), chunk.begin(), chunk.end());
        break;
      }
      // Measured from the worker's start, so the loop ends after 300 s even if stop is never set.
      if (received - start > kMaxRecording) {
        ZLOG_WARN(kTarget, "Max recording duration ({}s) exceeded, stopping", kMaxRecording.count());
        break;
      }
    } else if (status == RecvStatus::Timeout || status == RecvStatus::Empty) {
      if (p.stop->read()) break;
      // Before the first chunk, `last_chunk` is still `start`, so the first allowance counts from
      // the start. After that, the stall time counts from the latest chunk.
      const auto allowed = any_chunk ? p.stall_after : p.first_chunk_after;
      // `stall_told` makes the callback fire at most once per recording, even if chunks resume
      // afterwards.
      if (p.on_stall && !stall_told && now() - last_chunk >= allowed) {
        stall_told = true;
        // An exception from the callback is dropped, so the worker keeps receiving.
        try {
          p.on_stall();
        } catch (...) {
        }
      }
    } else {
      // Any other status, such as a disconnected channel, ends the loop.
      ZLOG_DEBUG(kTarget, "Audio channel disconnected, worker exiting");
      break;
    }
  }

  if (!pending.empty()) {
    // The partial last block is zero-padded to a whole block so that its samples are resampled.
    pending.resize(block, 0.0f);
    resample_block(pending, *resampler, suppressor, *p.level, *p.samples);
  }
  // The resampler holds back the newest output (the end of the speech) until
  // its input is ended.
  if (auto held = resampler->drain(); !held) {
    ZLOG_WARN(kTarget, "Resample error, dropping chunk: {}", held.error());
  } else if (!held->empty()) {
    condition(*held, suppressor, *p.level, *p.samples);
  }
  // The suppressor's carried remainder, under 480 samples, is appended last so the samples stay in
  // order.
  p.samples->append(flush_noise(suppressor));
  ZLOG_DEBUG(kTarget, "Audio worker finished");
}

}  // namespace

void audio_worker(WorkerParams params) {
  try {
    run_worker(params);
  } catch (const std::exception& e) {
    // Logging itself might throw; this inner try keeps `audio_worker` from throwing.
    try {
      ZLOG_ERROR(kTarget, "Audio worker failed: {}", e.what());
    } catch (...) {
    }
  } catch (...) {
  }
  // The receiver is released here, on the worker's own thread.
  params.receiver.reset();
}

// --- stop -----------------------------------------------------------------

RecordingResult stop_recorder(std::shared_ptr<RecorderHandle> handle) {
  RecordingResult result;
  if (!handle) return result;
  // Writing true also wakes the worker's wait for a chunk.
  if (handle->stop) handle->stop->write(true);
  if (handle->worker) {
    // Joining before the take makes sure every append, including the final flush, has happened.
    handle->worker->join();
    handle->worker.reset();
  }
  std::vector<float> raw;
  if (handle->samples) raw = handle->samples->take();

  TrimResult trimmed = trim_silence(raw);
  result.samples = std::move(trimmed.samples);
  // At 16,000 samples per second, 24,000 samples give 1.5 s.
  result.duration_secs = static_cast<float>(result.samples.size()) / 16000.0f;
  result.is_all_silence = trimmed.is_all_silence;
  ZLOG_INFO(kTarget,
            "Recording stopped \u2014 {} samples ({:.2f}s) after trim. Leading: {}ms, trailing: "
            "{}ms, all_silence: {}",
            result.samples.size(), result.duration_secs, trimmed.leading_ms, trimmed.trailing_ms,
            result.is_all_silence);

  // Swapping with an empty vector frees the untrimmed buffer now, before the handle is released.
  std::vector<float>().swap(raw);
  handle->release();
  return result;
}

}  // namespace zemti
