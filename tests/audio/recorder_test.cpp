// Start, stop and drop of a recording on a fake audio service.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <regex>
#include <thread>

#include "audio/recorder.hpp"
#include "fake_audio.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using testing::device;
using testing::FakeService;
using testing::LogCapture;

// Log target used to pick the recorder's messages out of the captured log.
constexpr const char* kRecorder = "zemti_lib::audio::recorder";

template <class Pred>
bool eventually(Pred pred) {
  // Polls every 2 ms for up to 20 s and returns false on timeout, so a failing ASSERT ends the
  // case instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::int16_t> tone_i16(std::size_t n, std::size_t offset) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * 440.0 * double(offset + i) / 16000));
  return out;
}

std::string stop_line(const LogCapture& logs) {
  for (const auto& m : logs.messages(std::string(kRecorder)))
    if (m.rfind("Recording stopped", 0) == 0) return m;
  return {};
}

TEST(Recorder, RecordsUntilStoppedThenReleasesTheStream) {
  FakeService service;
  service.default_device = device("Mic", 16000, 1, SampleFormat::I16);
  LogCapture logs("info");
  auto started = start_recorder(service, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  auto handle = *started;
  EXPECT_EQ(handle->sample_rate, 16000u);
  EXPECT_EQ(handle->channels, 1u);
  // No audio has arrived yet, so the level starts at zero.
  EXPECT_EQ(handle->input_level(), 0.0f);

  // One second in 20 buffers: fewer than the channel holds, so none is dropped.
  for (std::size_t off = 0; off < 16000; off += 800) ASSERT_TRUE(service.deliver(tone_i16(800, off)));
  // The worker updates the level on its own thread, so the value is polled rather than read once.
  ASSERT_TRUE(eventually([&] { return handle->input_level() > 0.1f; }));
  EXPECT_LE(handle->input_level(), 1.0f);

  RecordingResult result = stop_recorder(std::move(handle));
  EXPECT_EQ(service.streams_alive.load(), 0);
  // deliver returns false only when no stream is live, which proves stop_recorder destroyed it.
  EXPECT_FALSE(service.deliver(tone_i16(160, 0)));
  // The duration is derived from the trimmed sample count at 16 kHz; for example, 8000 samples
  // give 0.5 s.
  EXPECT_EQ(result.duration_secs, float(result.samples.size()) / 16000.0f);

  std::smatch m;
  const std::string line = stop_line(logs);
  ASSERT_TRUE(std::regex_match(
      line, m,
      std::regex("Recording stopped \u2014 (\\d+) samples \\((\\d+\\.\\d\\d)s\\) after trim\\. "
                 "Leading: \\d+ms, trailing: \\d+ms, all_silence: (true|false)")))
      << line;
  EXPECT_EQ(std::stoul(m[1].str()), result.samples.size());
  EXPECT_EQ(m[2].str(), fmt::format("{:.2f}", result.duration_secs));
  EXPECT_EQ(m[3].str(), result.is_all_silence ? "true" : "false");
}

TEST(Recorder, SilenceStopsAsAnEmptyAllSilenceRecording) {
  FakeService service;
  service.default_device = device("Mic", 48000, 2, SampleFormat::U16);
  LogCapture logs("info");
  auto handle = start_recorder(service, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  // 32768 is the unsigned 16-bit midpoint, so every sample is zero level; 20 × 960 values make
  // 9600 stereo frames, 0.2 s at 48 kHz.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(service.deliver(std::vector<std::uint16_t>(960, 32768)));
  RecordingResult result = stop_recorder(std::move(*handle));
  EXPECT_TRUE(result.samples.empty());
  EXPECT_TRUE(result.is_all_silence);
  EXPECT_EQ(result.duration_secs, 0.0f);
  EXPECT_EQ(stop_line(logs),
            "Recording stopped \u2014 0 samples (0.00s) after trim. Leading: 0ms, trailing: 0ms, "
            "all_silence: true");

  // A null handle still yields a result, and that result is marked all silence.
  EXPECT_TRUE(stop_recorder(nullptr).is_all_silence);
}

TEST(Recorder, DroppedHandleStopsTheStreamAndTheWorkerEndsOnItsOwn) {
  FakeService service;
  service.default_device = device("Mic", 44100, 2, SampleFormat::F32);
  LogCapture logs("debug");
  auto handle = start_recorder(service, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  // weak_ptrs observe the cells shared with the worker without keeping them alive.
  std::weak_ptr<SamplesCell> samples = (*handle)->samples;
  std::weak_ptr<StopCell> stop = (*handle)->stop;
  // 10 × 882 floats make 4410 stereo frames, 0.1 s at 44.1 kHz.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(service.deliver(std::vector<float>(882, 0.25f)));

  // The handle is dropped without stop_recorder; the stream must still be gone as soon as the
  // reset returns.
  handle->reset();
  EXPECT_EQ(service.streams_alive.load(), 0);
  // The worker, never told to stop, reads what is queued, sees the disconnect and ends.
  ASSERT_TRUE(eventually([&] { return samples.expired() && stop.expired(); }));
  EXPECT_EQ(logs.count("Audio channel disconnected, worker exiting"), 1u);
  EXPECT_TRUE(eventually([&] { return logs.count("Audio worker finished") == 1u; }));
}

}  // namespace
}  // namespace zemti
