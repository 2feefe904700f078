// Real capture: PortAudio records a PulseAudio virtual source while synthetic
// speech (48 kHz stereo, silence around it) is played into it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "audio/vad.hpp"
#include "platform/linux/audio/portaudio_input.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using zemti::testing::LogCapture;
using zemti::testing::TempDir;

using zemti::testing::run_command;

// Reads the whole file as bytes and copies them into native-endian floats. Trailing bytes short of
// a whole float are dropped, and a missing or empty file gives an empty vector.
std::vector<float> read_f32(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

class PortAudioCapture : public ::testing::Test {
 protected:
  // Fails each test at once when `pactl info` cannot reach a PulseAudio server, before any
  // recording is tried.
  void SetUp() override {
    ASSERT_EQ(run_command({"pactl", "info"}), 0) << "no PulseAudio server: run through scripts/test";
  }
  std::shared_ptr<AudioInputService> service = make_portaudio_input_service();
};

// Each listed device must report a positive rate and one or two channels, and exactly one device
// across the list may be the default.
TEST_F(PortAudioCapture, ListsInputDevicesWithOneDefault) {
  auto devices = list_input_devices(*service);
  ASSERT_TRUE(devices) << devices.error();
  ASSERT_FALSE(devices->empty());
  int defaults = 0;
  for (const auto& d : *devices) {
    EXPECT_GT(d.sample_rate, 0u) << d.name;
    EXPECT_TRUE(d.channels == 1 || d.channels == 2) << d.name;
    defaults += d.is_default ? 1 : 0;
  }
  EXPECT_EQ(defaults, 1);
}

TEST_F(PortAudioCapture, RecordsSpeechAndTrimsTheSilenceAroundIt) {
  TempDir dir;
  const auto voice = dir / "voice.wav";
  const auto played = dir / "played.wav";
  const auto reference = dir / "reference.f32";
  ASSERT_EQ(run_command({"espeak-ng", "-w", voice.string(), "Testing the microphone, one two three."}), 0);
  // 48 kHz stereo with 1.5 s of silence before and 1 s after the speech.
  ASSERT_EQ(run_command({"sox", "-q", voice.string(), "-r", "48000", "-c", "2", "-b", "16", played.string(),
                 "pad", "1.5", "1"}),
            0);
  // Turns the played file into raw 32-bit float mono at 16 kHz, the layout read_f32 parses.
  // Passing it through trim_silence gives the length the recording should end up with.
  ASSERT_EQ(run_command({"sox", "-q", played.string(), "-t", "raw", "-e", "floating-point", "-b", "32",
                 "-r", "16000", "-c", "1", reference.string()}),
            0);
  const TrimResult expected = trim_silence(read_f32(reference));
  ASSERT_FALSE(expected.is_all_silence);
  // The sample count at 16 kHz gives seconds: 40000 samples make 2.5 s.
  const float expected_secs = static_cast<float>(expected.samples.size()) / 16000.0f;

  LogCapture logs("info");
  auto handle = start_recorder(*service, std::nullopt);
  ASSERT_TRUE(handle) << handle.error();
  // Waits 200 ms so the recorder is running before playback starts, and 300 ms after it so the
  // trailing audio is captured before the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(run_command({"paplay", "-d", "virt", played.string()}), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RecordingResult result = stop_recorder(std::move(*handle));

  ASSERT_FALSE(result.is_all_silence);
  float peak = 0.0f;
  for (float x : result.samples) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.05f);
  // Allows 0.06 s of difference between the captured and reference lengths.
  EXPECT_NEAR(result.duration_secs, expected_secs, 2 * 0.03f)
      << "expected about " << expected_secs << " s";
  std::printf("captured %.3f s of speech, the file holds %.3f s\n", result.duration_secs, expected_secs);

  std::smatch m;
  std::string line;
  // The prefix test `rfind(..., 0) == 0` keeps the last recorder message that begins with
  // "Recording stopped".
  for (const auto& msg : logs.messages(std::string("zemti_lib::audio::recorder")))
    if (msg.rfind("Recording stopped", 0) == 0) line = msg;
  // The capture group holds the trimmed leading silence in milliseconds.
  ASSERT_TRUE(std::regex_search(line, m, std::regex("Leading: (\\d+)ms"))) << line;
  // The 1.5 s of leading silence (less the 120 ms kept) is gone.
  EXPECT_GE(std::stoi(m[1].str()), 1300) << line;
}

}  // namespace
}  // namespace zemti
