// The audio worker on a scripted chunk source and a scripted clock, and its
// parts: downmix and resampling, the input level, the noise suppressor.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <numbers>
#include <stdexcept>

#include "audio/noise.hpp"
#include "audio/recorder.hpp"
#include "audio/resample.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using testing::LogCapture;
using Clock = std::chrono::steady_clock;
// Log target used to filter the worker's own messages.
constexpr const char* kRecorder = "zemti_lib::audio::recorder";

// Interleaved frames with one amplitude per channel; amps needs at least `channels` entries.
std::vector<float> tone(std::size_t frames, std::size_t channels, double rate, double freq,
                        std::vector<float> amps) {
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (std::size_t c = 0; c < channels; ++c)
      out[f * channels + c] = amps[c] * static_cast<float>(std::sin(2 * std::numbers::pi * freq * double(f) / rate));
  return out;
}

float rms(std::span<const float> s) {
  double sum = 0;
  for (float x : s) sum += double(x) * x;
  // Squares are summed in double to limit rounding over long spans, and an empty span gives 0.
  return s.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / double(s.size())));
}

// Answers the worker's waits from a script; after the script it either keeps
// sending `endless` chunks or reports the sender gone. try_recv takes from `queued`.
class ScriptedSource final : public ChunkSource {
 public:
  struct Step {
    RecvStatus status;
    AudioChunk chunk;
    std::function<void()> before;  // runs before the step is answered
  };
  std::deque<Step> script;
  std::deque<AudioChunk> queued;
  std::optional<AudioChunk> endless;
  int recv_calls = 0, try_calls = 0;
  std::shared_ptr<bool> released = std::make_shared<bool>(false);

  // released is a shared_ptr, so the flag outlives the source and shows the worker destroyed its
  // receiver.
  ~ScriptedSource() override { *released = true; }

  RecvStatus recv_for(std::chrono::milliseconds timeout, AudioChunk& out) override {
    // Every blocking wait must use a 10 ms timeout, or the case fails.
    EXPECT_EQ(timeout, std::chrono::milliseconds(10));
    ++recv_calls;
    if (script.empty()) {
      // With no endless chunk, an exhausted script reports the sender gone.
      if (!endless) return RecvStatus::Disconnected;
      out = *endless;
      return RecvStatus::Chunk;
    }
    Step step = std::move(script.front());
    script.pop_front();
    // Runs before the answer, so a stop written here is already set when the worker gets this
    // step's chunk.
    if (step.before) step.before();
    // Timeout and Disconnected steps leave `out` untouched.
    if (step.status == RecvStatus::Chunk) out = std::move(step.chunk);
    return step.status;
  }
  RecvStatus try_recv(AudioChunk& out) override {
    ++try_calls;
    if (queued.empty()) return RecvStatus::Empty;
    out = std::move(queued.front());
    queued.pop_front();
    return RecvStatus::Chunk;
  }
};

// Lends a source to the worker without giving it up.
class Forward final : public ChunkSource {
 public:
  // Holds only a reference, so the wrapped source must outlive the audio_worker call.
  explicit Forward(ChunkSource& s) : s_(s) {}
  RecvStatus recv_for(std::chrono::milliseconds t, AudioChunk& out) override { return s_.recv_for(t, out); }
  RecvStatus try_recv(AudioChunk& out) override { return s_.try_recv(out); }

 private:
  ChunkSource& s_;
};

// Owns the cells shared with the worker and keeps a raw pointer and the released flag from the
// source before ownership moves into WorkerParams.
struct Rig {
  std::shared_ptr<LevelCell> level = std::make_shared<LevelCell>(0.0f);
  std::shared_ptr<SamplesCell> samples = std::make_shared<SamplesCell>();
  std::shared_ptr<StopCell> stop = std::make_shared<StopCell>(false);
  ScriptedSource* source = nullptr;
  std::shared_ptr<bool> released;

  WorkerParams params(std::uint32_t rate, std::uint16_t channels, bool denoise,
                      std::unique_ptr<ScriptedSource> src) {
    // This pointer dangles once the worker destroys the source, unless a Forward is lent in its
    // place.
    source = src.get();
    released = src->released;
    WorkerParams p;
    p.receiver = std::move(src);
    p.level = level;
    p.samples = samples;
    p.stop = stop;
    p.sample_rate = rate;
    p.channels = channels;
    p.denoise = denoise;
    return p;
  }
};

TEST(AudioWorker, StopWithChunksQueuedDrainsThemButFlushesOneBlock) {
  Rig rig;
  auto src = std::make_unique<ScriptedSource>();
  // The stop is written just before the first 500-frame chunk is handed over, with three more
  // chunks already queued for try_recv.
  src->script.push_back({RecvStatus::Chunk, AudioChunk(500, 0.1f), [&rig] { rig.stop->write(true); }});
  for (int i = 0; i < 3; ++i) src->queued.push_back(AudioChunk(1024, 0.1f));
  LogCapture logs;
  audio_worker(rig.params(16000, 1, false, std::move(src)));

  EXPECT_TRUE(*rig.released);
  const auto samples = rig.samples->take();
  // 500 + 3 * 1024 frames were pending; only the first block went through.
  EXPECT_GT(samples.size(), 0u);
  // At 16 kHz mono there is no rate change, so one flushed block yields at most 1024 samples.
  EXPECT_LE(samples.size(), 1024u);
  EXPECT_GT(rig.level->read(), 0.0f);
  EXPECT_EQ(logs.messages(std::string(kRecorder)),
            (std::vector<std::string>{"Audio worker started", "Audio worker finished"}));
}

TEST(AudioWorker, TheLastFiftyMillisecondsOfSpeechSurviveTheStop) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
  };
  for (const Case& c : {Case{48000, 2}, Case{44100, 1}, Case{8000, 1}, Case{16000, 1}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch");
    // 0.6 s of a tone that runs to the very end, in 10 ms buffers; the stop
    // comes with the last buffer.
    const std::size_t frames = c.rate * 6 / 10;
    const auto speech = tone(frames, c.channels, c.rate, 440, std::vector<float>(c.channels, 0.5f));
    const std::size_t buffer = c.rate / 100 * c.channels;
    Rig rig;
    auto src = std::make_unique<ScriptedSource>();
    for (std::size_t off = 0; off < speech.size(); off += buffer) {
      // The final buffer may be short; it is the one that writes the stop.
      const bool last = off + buffer >= speech.size();
      src->script.push_back({RecvStatus::Chunk,
                             AudioChunk(speech.begin() + off, speech.begin() + std::min(speech.size(), off + buffer)),
                             last ? std::function<void()>([&rig] { rig.stop->write(true); }) : nullptr});
    }
    audio_worker(rig.params(c.rate, c.channels, false, std::move(src)));

    const auto out = rig.samples->take();
    // Whole blocks in, the last one padded with silence.
    const std::size_t blocks = (frames + 1023) / 1024;
    EXPECT_NEAR(double(out.size()), double(blocks * 1024) * 16000.0 / c.rate, 1.0);
    // end = 9600 at 48 kHz; the span covers the 800 samples (50 ms at 16 kHz) before end, less the
    // final 16.
    const std::size_t end = frames * 16000 / c.rate;
    ASSERT_GE(out.size(), end);
    const auto last_50ms = std::span<const float>(out).subspan(end - 800, 800 - 16);
    // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354.
    EXPECT_NEAR(rms(last_50ms), 0.5f / std::numbers::sqrt2_v<float>, 0.01f);
  }
}

TEST(AudioWorker, DisconnectEndsTheWorkerAfterTheQueuedAudio) {
  Rig rig;
  auto src = std::make_unique<ScriptedSource>();
  // Each chunk is 2048 stereo floats, one 1024-frame block; after the script, with no endless
  // chunk, the source reports Disconnected.
  for (int i = 0; i < 4; ++i) src->script.push_back({RecvStatus::Chunk, AudioChunk(2048, 0.2f), {}});
  LogCapture logs;
  audio_worker(rig.params(48000, 2, true, std::move(src)));
  // Four stereo blocks and the zero-padded flush block: about 5 * 341 output samples.
  const auto n = rig.samples->take().size();
  // At 48 kHz to 16 kHz each block gives about 1024/3 ≈ 341.3 samples.
  EXPECT_GT(n, 3 * 341u);
  EXPECT_LE(n, 5 * 342u);
  EXPECT_EQ(logs.messages(std::string(kRecorder)),
            (std::vector<std::string>{"Audio worker started", "Audio channel disconnected, worker exiting",
                                      "Audio worker finished"}));
}

TEST(AudioWorker, LeavesAtTheFirstChunkAfterThreeHundredSeconds) {
  Rig rig;
  auto src = std::make_unique<ScriptedSource>();
  // The endless chunk means the source never disconnects, so only the clock can end the run.
  src->endless = AudioChunk(160, 0.1f);
  const Clock::time_point t0{};
  // Each read takes the front time until one is left, which then repeats.
  std::deque<Clock::duration> times{std::chrono::seconds(0), std::chrono::seconds(299),
                                    std::chrono::seconds(300),  // exactly 300 s does not count
                                    std::chrono::seconds(300) + std::chrono::microseconds(1)};
  WorkerParams p = rig.params(16000, 1, true, std::move(src));
  int clock_reads = 0;
  p.now = [&] {
    ++clock_reads;
    auto d = times.size() > 1 ? times.front() : times.back();
    if (times.size() > 1) times.pop_front();
    return t0 + d;
  };
  ScriptedSource* source = rig.source;
  // Moving the receiver out keeps the ScriptedSource alive after the worker returns; Forward lends
  // it in its place.
  auto keep = std::move(p.receiver);  // kept alive here to read its counters
  p.receiver = std::make_unique<Forward>(*keep);
  LogCapture logs;
  audio_worker(std::move(p));
  // Trace: reads at start (0 s) and after chunks 1 (299 s), 2 (300 s, not over) and 3 (300 s + 1
  // µs, over), so 4 reads and 3 waits.
  EXPECT_EQ(clock_reads, 4);
  EXPECT_EQ(source->recv_calls, 3);
  // Leaving at the limit skips the drain of queued chunks.
  EXPECT_EQ(source->try_calls, 0);  // no drain after the limit
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Max recording duration (300s) exceeded, stopping"));
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Audio worker finished"));
  // Audio already buffered is still flushed when the limit ends the run.
  EXPECT_FALSE(rig.samples->take().empty());  // the flushed block
}

TEST(AudioWorker, WithoutChunksItWaitsForTheStopFlagAndIgnoresTheLimit) {
  Rig rig;
  auto src = std::make_unique<ScriptedSource>();
  // Five empty waits, then a sixth whose step writes the stop.
  for (int i = 0; i < 5; ++i) src->script.push_back({RecvStatus::Timeout, {}, {}});
  src->script.push_back({RecvStatus::Timeout, {}, [&rig] { rig.stop->write(true); }});
  WorkerParams p = rig.params(48000, 2, true, std::move(src));
  // Each read jumps an hour, far past 300 s, yet with no chunk the limit never fires.
  p.now = [n = 0]() mutable { return Clock::time_point{} + std::chrono::hours(n++); };
  LogCapture logs;
  audio_worker(std::move(p));
  EXPECT_TRUE(rig.samples->take().empty());
  // No chunk ever arrived, so the level keeps its initial zero.
  EXPECT_EQ(rig.level->read(), 0.0f);
  EXPECT_EQ(logs.count("Max recording duration (300s) exceeded, stopping"), 0u);
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Audio worker finished"));
  EXPECT_TRUE(*rig.released);
}

// A stream that stops delivering is told once the silence has lasted the
// bound, counted from the last chunk; before the first chunk the longer
// allowance of a slow device counts from the start. The worker goes on until
// it is stopped. A stop comes first.
TEST(AudioWorker, AStreamThatStopsDeliveringIsToldOnce) {
  struct Step {
    RecvStatus status;
    int at_ms;  // the clock when the step is answered
    bool stop = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int told;
  };
  const auto C = RecvStatus::Chunk;
  const auto T = RecvStatus::Timeout;
  // Traces: "silence after a chunk" is told at 3000 ms (2999 is short), and not again at 9000; "no
  // chunk at all" waits until 10000 (9999 is short); "a slow first chunk" fits 9500 < 10000 and
  // then 12000 - 9500 = 2500 < 3000; "stopped first" is stopped at 7000 before any report.
  const std::vector<Case> cases = {
      {"silence after a chunk", {{C, 0}, {T, 2999}, {T, 3000}, {T, 4000}, {C, 5000}, {T, 9000}, {T, 9010, true}}, 1},
      {"no chunk at all", {{T, 1000}, {T, 3500}, {T, 9999}, {T, 10000}, {T, 12000}, {T, 12010, true}}, 1},
      {"a slow first chunk", {{T, 3500}, {T, 9000}, {C, 9500}, {T, 12000}, {C, 12400}, {T, 12410, true}}, 0},
      {"chunks in time", {{C, 0}, {T, 2900}, {C, 2950}, {T, 5900}, {C, 5950}, {T, 5960, true}}, 0},
      {"stopped first", {{C, 0}, {T, 7000, true}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto src = std::make_unique<ScriptedSource>();
    int now_ms = 0;
    for (const auto& step : c.steps) {
      // step is captured by copy because the loop variable goes out of scope; the clock moves
      // before the stop is written.
      src->script.push_back({step.status, step.status == C ? AudioChunk(160, 0.1f) : AudioChunk{}, [&, step] {
                               now_ms = step.at_ms;
                               if (step.stop) rig.stop->write(true);
                             }});
    }
    src->endless = AudioChunk(160, 0.1f);  // never reached: every script ends in a stop
    WorkerParams p = rig.params(16000, 1, false, std::move(src));
    // Every clock read returns the time set by the step answered most recently.
    p.now = [&] { return Clock::time_point{} + std::chrono::milliseconds(now_ms); };
    int told = 0;
    p.on_stall = [&] { ++told; };
    ScriptedSource* source = rig.source;
    auto keep = std::move(p.receiver);
    p.receiver = std::make_unique<Forward>(*keep);
    audio_worker(std::move(p));
    EXPECT_EQ(told, c.told);
    // An empty script shows the worker kept waiting through the stall report until the stop.
    EXPECT_TRUE(source->script.empty()) << "the worker left before its stop";
  }
}

TEST(AudioWorker, UnusableStreamFormatEndsAtOnceWithAnEmptyRecording) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    const char* line;
  };
  // A zero channel count or sample rate makes resampler creation fail; the logged line carries the
  // prefix twice.
  for (const Case& c : {Case{48000, 0, "Failed to create resampler: Failed to create resampler: channel count is 0"},
                        Case{0, 2, "Failed to create resampler: Failed to create resampler: sample rate is 0 Hz"}}) {
    Rig rig;
    auto src = std::make_unique<ScriptedSource>();
    src->endless = AudioChunk(64, 0.1f);
    LogCapture logs;
    audio_worker(rig.params(c.rate, c.channels, true, std::move(src)));
    EXPECT_TRUE(logs.contains(log::Level::Error, c.line)) << c.line;
    // The early exit never logs the normal "finished" line.
    EXPECT_EQ(logs.count("Audio worker finished"), 0u);
    EXPECT_TRUE(rig.samples->take().empty());
    // Even on this path the source is destroyed.
    EXPECT_TRUE(*rig.released);
  }
}

TEST(AudioWorker, AFailingSourceDoesNotEscapeTheWorker) {
  Rig rig;
  auto src = std::make_unique<ScriptedSource>();
  // The throw happens inside recv_for; the worker must catch it, log it and still release the
  // source.
  src->script.push_back({RecvStatus::Chunk, AudioChunk(2048, 0.2f), [] { throw std::runtime_error("boom"); }});
  LogCapture logs;
  EXPECT_NO_THROW(audio_worker(rig.params(48000, 2, true, std::move(src))));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Audio worker failed: boom"));
  EXPECT_TRUE(*rig.released);
}

TEST(AudioWorker, DenoisingKeepsEveryResampledSample) {
  std::size_t counts[2];
  for (bool denoise : {false, true}) {
    Rig rig;
    auto src = std::make_unique<ScriptedSource>();
    // 7 chunks of 1000 frames at 44.1 kHz mono, once with suppression off and once with it on.
    for (int i = 0; i < 7; ++i)
      src->script.push_back({RecvStatus::Chunk, tone(1000, 1, 44100, 440, {0.3f}), {}});
    audio_worker(rig.params(44100, 1, denoise, std::move(src)));
    // bool indexes the array: false → 0, true → 1.
    counts[denoise] = rig.samples->take().size();
  }
  // The suppressor's carried remainder (not a multiple of 480 here) is flushed.
  EXPECT_NE(counts[0] % 480, 0u);
  EXPECT_EQ(counts[1], counts[0]);
}

TEST(MonoResampler, KeepsTheBandAndRemovesWhatIsAboveIt) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double freq;
    std::vector<float> amps;
    float expected_rms;
  };
  // 0.5/√2 ≈ 0.354.
  const float sine_rms = 0.5f / std::numbers::sqrt2_v<float>;
  // The output is 16 kHz, so anything above 8 kHz must be removed. 12 kHz goes, 7.6 kHz is kept,
  // and 9 kHz, which would alias to 16 − 9 = 7 kHz, must also come out as silence.
  const std::vector<Case> cases = {
      {48000, 2, 1000, {0.5f, 0.5f}, sine_rms},
      {48000, 2, 1000, {0.5f, -0.5f}, 0.0f},  // opposite channels cancel in the downmix
      {48000, 2, 12000, {0.5f, 0.5f}, 0.0f},  // above the new Nyquist frequency
      {16000, 1, 1000, {0.5f}, sine_rms},
      {44100, 1, 3000, {0.5f}, sine_rms},
      {8000, 1, 1000, {0.5f}, sine_rms},
      {48000, 1, 7600, {0.5f}, sine_rms},  // the edge of the kept band
      {44100, 2, 7600, {0.5f, 0.5f}, sine_rms},
      {48000, 1, 9000, {0.5f}, 0.0f},  // would fold back to 7 kHz
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.freq << " Hz tone");
    auto r = MonoResampler::create(c.rate, c.channels);
    ASSERT_TRUE(r) << r.error();
    // For example, 48 kHz gives 93 blocks = 95232 frames, about 1.98 s.
    const std::size_t blocks = 2 * c.rate / 1024;  // about two seconds
    auto input = tone(blocks * 1024, c.channels, c.rate, c.freq, c.amps);
    std::vector<float> out;
    for (std::size_t b = 0; b < blocks; ++b) {
      auto part = r->process(std::span<const float>(input).subspan(b * 1024 * c.channels, 1024 * c.channels));
      ASSERT_TRUE(part) << part.error();
      out.insert(out.end(), part->begin(), part->end());
    }
    // drain returns what the resampler still holds after the last block.
    auto held = r->drain();
    ASSERT_TRUE(held) << held.error();
    out.insert(out.end(), held->begin(), held->end());
    // For example, 95232 × 16000/48000 = 31744 samples, ±1.
    const double expected_len = double(blocks) * 1024 * 16000.0 / c.rate;
    EXPECT_NEAR(double(out.size()), expected_len, 1.0);
    // The middle half leaves out the filter's start-up and tail.
    const auto middle = std::span<const float>(out).subspan(out.size() / 4, out.size() / 2);
    EXPECT_NEAR(rms(middle), c.expected_rms, 0.01f);
    if (c.expected_rms == 0) {
      EXPECT_LT(rms(middle), 1e-4f);
    }
    if (c.expected_rms > 0) {
      std::size_t crossings = 0;
      for (std::size_t i = 1; i < middle.size(); ++i) crossings += (middle[i - 1] < 0) != (middle[i] < 0);
      // A sine crosses zero twice per cycle; dividing by the span's seconds at 16 kHz gives the
      // measured frequency.
      const double measured = crossings / 2.0 / (middle.size() / 16000.0);
      EXPECT_NEAR(measured, c.freq, c.freq * 0.01);
    }
  }
}

TEST(Downmix, AveragesEachFrame) {
  std::vector<float> mono;
  // Frames (0.5, −0.5) and (1, 0) average to 0 and 0.5.
  downmix(std::vector<float>{0.5f, -0.5f, 1.0f, 0.0f}, 2, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.0f, 0.5f}));
  downmix(std::vector<float>{0.3f, 0.6f, 0.9f}, 3, mono);
  EXPECT_FLOAT_EQ(mono.at(0), 0.6f);
  // With one channel the input passes through, and the earlier contents of mono are replaced, not
  // appended to.
  downmix(std::vector<float>{0.25f, -1.0f}, 1, mono);
  EXPECT_EQ(mono, (std::vector<float>{0.25f, -1.0f}));
}

TEST(BlockLevel, IsTheRmsCappedAtOne) {
  // An empty block has level 0.
  EXPECT_EQ(block_level({}), 0.0f);
  EXPECT_EQ(block_level(std::vector<float>(341, 0.0f)), 0.0f);
  EXPECT_FLOAT_EQ(block_level(std::vector<float>{0.5f, -0.5f}), 0.5f);
  // The RMS of 2 and −3 is √6.5 ≈ 2.55, which is capped to 1.
  EXPECT_EQ(block_level(std::vector<float>{2.0f, -3.0f}), 1.0f);
}

TEST(NoiseSuppressor, ProcessesWholeFramesAndCarriesTheRest) {
  NoiseSuppressor s(true);
  // 580 samples make one 480-sample frame out, with 100 carried.
  auto out = suppress_noise(s, tone(580, 1, 16000, 300, {0.2f}));
  EXPECT_EQ(out.size(), 480u);
  EXPECT_EQ(s.carried().size(), 100u);
  EXPECT_TRUE(suppress_noise(s, {}).empty());
  // The input of 40 is far out of range, yet every output sample must land in [−1, 1].
  auto loud = suppress_noise(s, std::vector<float>(860, 40.0f));  // 100 carried + 860 = 2 frames
  ASSERT_EQ(loud.size(), 960u);
  for (float x : loud) ASSERT_TRUE(x >= -1.0f && x <= 1.0f) << x;
  EXPECT_TRUE(s.carried().empty());

  // 100 samples are under a frame, so everything is carried and nothing comes out.
  EXPECT_EQ(suppress_noise(s, std::vector<float>(100, 0.1f)).size(), 0u);
  EXPECT_EQ(flush_noise(s).size(), 100u);  // padded to a frame, cut back to 100
  EXPECT_TRUE(s.carried().empty());
  // After a flush nothing is left, so a second flush is empty.
  EXPECT_TRUE(flush_noise(s).empty());

  NoiseSuppressor off(false);
  const std::vector<float> in{0.1f, -0.2f, 0.3f};
  // A disabled suppressor returns its input unchanged and carries nothing.
  EXPECT_EQ(suppress_noise(off, in), in);
  EXPECT_TRUE(off.carried().empty());
  EXPECT_TRUE(flush_noise(off).empty());
}

}  // namespace
}  // namespace zemti
