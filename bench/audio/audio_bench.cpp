// Audio conditioning speed: the worker's real-time factor, stop latency and
// the silence trim over a five-minute recording.
#include <benchmark/benchmark.h>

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

class Replay final : public ChunkSource {
 public:
  Replay(const std::vector<AudioChunk>& chunks) : chunks_(chunks) {}
  RecvStatus recv_for(std::chrono::milliseconds, AudioChunk& out) override {
    if (next_ == chunks_.size()) return RecvStatus::Disconnected;
    out = chunks_[next_++];
    return RecvStatus::Chunk;
  }
  RecvStatus try_recv(AudioChunk& out) override {
    if (next_ == chunks_.size()) return RecvStatus::Disconnected;
    out = chunks_[next_++];
    return RecvStatus::Chunk;
  }

 private:
  const std::vector<AudioChunk>& chunks_;
  std::size_t next_ = 0;
};

// The worker over 10 s of audio in 10 ms buffers; "x_realtime" is seconds of
// audio conditioned per second of one core.
void BM_WorkerRealTimeFactor(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto channels = static_cast<std::uint16_t>(state.range(1));
  log::set_filter("off");
  const double seconds = 10.0;
  const auto all = signal(static_cast<std::size_t>(seconds * rate), channels, rate);
  const std::size_t chunk = rate / 100 * channels;
  std::vector<AudioChunk> chunks;
  for (std::size_t off = 0; off < all.size(); off += chunk)
    chunks.emplace_back(all.begin() + off, all.begin() + std::min(all.size(), off + chunk));
  for (auto _ : state) {
    WorkerParams p;
    p.receiver = std::make_unique<Replay>(chunks);
    p.level = std::make_shared<LevelCell>(0.0f);
    p.samples = std::make_shared<SamplesCell>();
    p.stop = std::make_shared<StopCell>(false);
    p.sample_rate = rate;
    p.channels = channels;
    p.denoise = state.range(2) != 0;
    audio_worker(std::move(p));
  }
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * double(state.iterations()), benchmark::Counter::kIsRate);
}
// Arguments: input rate, channels, denoise switch.
BENCHMARK(BM_WorkerRealTimeFactor)->Args({48000, 2, 1})->Args({16000, 1, 1})->Args({48000, 2, 0})->Args({16000, 1, 0})->Unit(benchmark::kMillisecond);

// stop_recorder on a 5 s recording whose worker has caught up: the wait for
// the worker to see the flag, the flush, the trim and the release.
void BM_StopRecorderLatency(benchmark::State& state) {
  log::set_filter("off");
  testing::FakeService service;
  service.default_device = testing::device("Mic", 48000, 2, SampleFormat::F32);
  const auto all = signal(5 * 48000, 2, 48000);
  const std::size_t chunk = 4800 * 2;  // 50 buffers of 100 ms
  for (auto _ : state) {
    auto handle = start_recorder(service, std::nullopt);
    if (!handle) {
      state.SkipWithError(handle.error().c_str());
      return;
    }
    for (std::size_t off = 0; off < all.size(); off += chunk)
      service.deliver(std::vector<float>(all.begin() + off, all.begin() + off + chunk));
    // Let the worker catch up with everything delivered.
    while ((*handle)->samples->size() < 4 * 16000)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto t0 = std::chrono::steady_clock::now();
    auto result = stop_recorder(std::move(*handle));
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(result.samples.data());
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}
BENCHMARK(BM_StopRecorderLatency)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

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
