// Audio conditioning speed. Each pair of figures is measured in the same run,
// taking turns within every iteration, so that a busy machine slows both alike
// and the ratio between them holds:
// - the worker's real-time factor beside bare RNNoise over the same 16 kHz audio;
// - the resampler beside bare libsoxr with the same settings (our wrapper's cost);
// - stop_recorder at random moments within a buffer (median and worst);
// - the silence trim over a five-minute recording.
#include <benchmark/benchmark.h>
#include <rnnoise.h>
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>

#include "audio/fake_audio.hpp"
#include "audio/recorder.hpp"
#include "audio/vad.hpp"
#include "common/log.hpp"

namespace zemti {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kSeconds = 10.0;

// Speech-like test signal: a few harmonics with a slow envelope and some noise.
std::vector<float> signal(std::size_t frames, std::size_t channels, double rate) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const double t = double(f) / rate;
    const double env = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 2.0 * t);
    const float v = static_cast<float>(env * (0.2 * std::sin(2 * std::numbers::pi * 180 * t) +
                                              0.1 * std::sin(2 * std::numbers::pi * 720 * t)));
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = v + noise(rng);
  }
  return out;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// The median over the iterations of a/b, each pair measured back to back, so
// that a change in the machine's load between iterations cancels out.
double median_ratio(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) r.push_back(a[i] / b[i]);
  return median(std::move(r));
}

template <class F>
double seconds_of(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Replays prepared buffers the way the channel hands them out: copied into the
// worker's own chunk, then disconnected.
class Replay final : public ChunkSource {
 public:
  explicit Replay(const std::vector<AudioChunk>& chunks) : chunks_(chunks) {}
  RecvStatus recv_for(std::chrono::milliseconds, AudioChunk& out) override { return try_recv(out); }
  RecvStatus try_recv(AudioChunk& out) override {
    if (next_ == chunks_.size()) return RecvStatus::Disconnected;
    const auto& c = chunks_[next_++];
    out.assign(c.begin(), c.end());
    return RecvStatus::Chunk;
  }

 private:
  const std::vector<AudioChunk>& chunks_;
  std::size_t next_ = 0;
};

void run_worker(const std::vector<AudioChunk>& chunks, std::uint32_t rate, std::uint16_t channels) {
  WorkerParams p;
  p.receiver = std::make_unique<Replay>(chunks);
  p.level = std::make_shared<LevelCell>(0.0f);
  auto samples = std::make_shared<SamplesCell>();
  p.samples = samples;
  p.stop = std::make_shared<StopCell>(false);
  p.sample_rate = rate;
  p.channels = channels;
  p.denoise = true;
  audio_worker(std::move(p));
  benchmark::DoNotOptimize(samples->size());
}

// RNNoise alone: one state and every whole frame of the 16 kHz audio, already
// on the 16-bit scale, in place.
void run_rnnoise(const std::vector<float>& scaled, std::vector<float>& work) {
  work = scaled;
  DenoiseState* st = rnnoise_create(nullptr);
  for (std::size_t off = 0; off + 480 <= work.size(); off += 480)
    rnnoise_process_frame(st, work.data() + off, work.data() + off);
  rnnoise_destroy(st);
  benchmark::DoNotOptimize(work.data());
}

// The worker over 10 s of audio in 10 ms buffers, beside RNNoise over the same
// 10 s at 16 kHz. Counters: seconds of audio per second of one core for each
// (median iteration), and worker/rnnoise, the median of the pairs' speed
// ratios (goal: 200 and 0.9).
void BM_WorkerBesideRnnoise(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  log::set_filter("off");
  const auto all = signal(static_cast<std::size_t>(kSeconds * rate), channels, rate);
  const std::size_t chunk = rate / 100 * channels;
  std::vector<AudioChunk> chunks;
  for (std::size_t off = 0; off < all.size(); off += chunk)
    chunks.emplace_back(all.begin() + off, all.begin() + std::min(all.size(), off + chunk));
  auto scaled = signal(static_cast<std::size_t>(kSeconds * 16000), 1, 16000);
  for (float& x : scaled) x *= 32768.0f;
  std::vector<float> work;

  std::vector<double> worker, rnnoise;
  bool worker_first = true;
  for (auto _ : state) {
    if (worker_first) worker.push_back(seconds_of([&] { run_worker(chunks, rate, channels); }));
    rnnoise.push_back(seconds_of([&] { run_rnnoise(scaled, work); }));
    if (!worker_first) worker.push_back(seconds_of([&] { run_worker(chunks, rate, channels); }));
    worker_first = !worker_first;
  }
  const double w = median(worker), r = median(rnnoise);
  state.counters["worker_x"] = kSeconds / w;
  state.counters["rnnoise_x"] = kSeconds / r;
  state.counters["worker/rnnoise"] = median_ratio(rnnoise, worker);
}
BENCHMARK(BM_WorkerBesideRnnoise)
    ->ArgNames({"rate", "ch"})
    ->Args({48000, 2})
    ->Args({16000, 1})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

// The resampler over 10 s of mono audio in blocks of 1024 frames, drained at
// the end, beside libsoxr alone doing the same with the same settings.
// Counters: seconds of audio per second for each, and soxr/wrapper, the
// median of the pairs' time ratios (goal 0.95).
void BM_ResamplerBesideLibsoxr(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto input = signal(static_cast<std::size_t>(kSeconds * rate) / kBlockFrames * kBlockFrames, 1, rate);
  std::vector<float> out(1 << 16);
  std::size_t wrapper_total = 0, bare_total = 0;

  auto wrapper = [&] {
    auto r = MonoResampler::create(rate, 1);
    std::size_t n = 0;
    for (std::size_t off = 0; off < input.size(); off += kBlockFrames) {
      auto part = r->process(std::span<const float>(input).subspan(off, kBlockFrames));
      n += part->size();
    }
    n += r->drain()->size();
    wrapper_total = n;
  };
  auto bare = [&] {
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    q.passband_end = kPassbandEnd;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_runtime_spec_t rt = soxr_runtime_spec(1);
    soxr_t s = soxr_create(double(rate), double(kTargetSampleRate), 1, nullptr, &io, &q, &rt);
    std::size_t n = 0, used = 0, done = 0;
    for (std::size_t off = 0; off < input.size(); off += kBlockFrames) {
      soxr_process(s, input.data() + off, kBlockFrames, &used, out.data(), out.size(), &done);
      n += done;
    }
    do {
      soxr_process(s, nullptr, 0, nullptr, out.data(), out.size(), &done);
      n += done;
    } while (done > 0);
    soxr_delete(s);
    bare_total = n;
  };

  std::vector<double> ours, theirs;
  bool ours_first = true;
  for (auto _ : state) {
    if (ours_first) ours.push_back(seconds_of(wrapper));
    theirs.push_back(seconds_of(bare));
    if (!ours_first) ours.push_back(seconds_of(wrapper));
    ours_first = !ours_first;
  }
  if (wrapper_total != bare_total) state.SkipWithError("the wrapper and libsoxr gave different lengths");
  const double w = median(ours), b = median(theirs);
  state.counters["wrapper_x"] = kSeconds / w;
  state.counters["soxr_x"] = kSeconds / b;
  state.counters["soxr/wrapper"] = median_ratio(theirs, ours);
}
BENCHMARK(BM_ResamplerBesideLibsoxr)
    ->ArgNames({"rate"})
    ->Arg(48000)
    ->Arg(44100)
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

// stop_recorder on a live 48 kHz stereo recording fed 10 ms buffers at real
// time, called at a random moment within a buffer after about a quarter of a
// second. Counters: median and worst time from the call (which sets the flag)
// to its return, in milliseconds (goal: 1 and 3).
void BM_StopRecorderLatency(benchmark::State& state) {
  log::set_filter("off");
  testing::FakeService service;
  service.default_device = testing::device("Mic", 48000, 2, SampleFormat::F32);
  const std::size_t buffer = 480 * 2;
  const auto all = signal(48000, 2, 48000);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> within(0, 9999);
  std::vector<double> stops;
  for (auto _ : state) {
    auto handle = start_recorder(service, std::nullopt);
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    std::thread feeder([&service, &all, buffer] {
      auto next = Clock::now();
      for (std::size_t off = 0;; off = (off + buffer) % all.size()) {
        if (!service.deliver(std::vector<float>(all.begin() + off, all.begin() + off + buffer))) return;
        next += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(next);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(250) + std::chrono::microseconds(within(rng)));
    const auto t0 = Clock::now();
    auto result = stop_recorder(std::move(*handle));
    const auto t1 = Clock::now();
    feeder.join();
    benchmark::DoNotOptimize(result.samples.data());
    stops.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["median_ms"] = median(stops);
  std::sort(stops.begin(), stops.end());
  state.counters["p90_ms"] = stops[stops.size() * 9 / 10];
  state.counters["worst_ms"] = *std::max_element(stops.begin(), stops.end());
}
BENCHMARK(BM_StopRecorderLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(100);

// trim_silence over 300 s at 16 kHz with speech in the middle.
void BM_TrimSilence300s(benchmark::State& state) {
  std::vector<float> samples(300 * 16000, 0.0f);
  const auto speech = signal(200 * 16000, 1, 16000);
  std::copy(speech.begin(), speech.end(), samples.begin() + 50 * 16000);
  for (auto _ : state) {
    auto r = trim_silence(samples);
    benchmark::DoNotOptimize(r.samples.data());
  }
}
BENCHMARK(BM_TrimSilence300s)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zemti
