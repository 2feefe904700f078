// Real capture from the test sound server's sources through its client
// library: the device list as the desktop names the sources, recording from
// the chosen one, and the fallback to the default source.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "audio/recorder.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "platform/linux/audio/pulse_input.hpp"
#include "support/test_support.hpp"
#include "support/virtual_microphones.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::run_command;
using testing::TempDir;
using testing::VirtualMicrophones;

std::vector<std::string> names_of(const std::vector<InputDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) out.push_back(d.name);
  return out;
}

float peak_of(const RecordingResult& r) {
  float peak = 0.0f;
  for (float x : r.samples) peak = std::max(peak, std::abs(x));
  return peak;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(run_command({"pactl", "info"}), 0) << "no PulseAudio server: run through scripts/test";
    auto opened = open_pulse_input_service();
    ASSERT_TRUE(opened) << opened.error();
    service = std::move(*opened);
    // Speech, 48 kHz stereo with half a second of silence around it.
    ASSERT_EQ(run_command({"espeak-ng", "-w", (dir / "voice.wav").string(), "Testing the microphone, one two three."}),
              0);
    ASSERT_EQ(run_command({"sox", "-q", (dir / "voice.wav").string(), "-r", "48000", "-c", "2", "-b", "16",
                           speech.string(), "pad", "0.5", "0.5"}),
              0);
  }

  // Plays the speech into a sink; returns once it has been played.
  void play_into(const std::string& sink) { ASSERT_EQ(run_command({"paplay", "-d", sink, speech.string()}), 0); }

  TempDir dir;
  std::filesystem::path speech = dir / "speech.wav";
  std::shared_ptr<AudioInputService> service;
  VirtualMicrophones mics;
};

TEST_F(PulseCapture, ListsTheSourcesByTheirDescriptionsAsTheyComeAndGo) {
  ASSERT_TRUE(mics.add("zt_desk", "Desk Microphone"));
  ASSERT_TRUE(mics.add("zt_headset", "Headset Microphone"));
  ASSERT_TRUE(mics.add("zt_twin", "Desk Microphone"));

  // The default source is the monitor of "virt": listed is none, monitors
  // (the sinks' own as well) are left out.
  auto devices = list_input_devices(*service);
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(names_of(*devices),
            (std::vector<std::string>{"Desk Microphone", "Headset Microphone", "Desk Microphone (2)"}));
  for (const auto& d : *devices) {
    EXPECT_FALSE(d.is_default) << d.name;
    EXPECT_EQ(d.sample_rate, 48000u) << d.name;
    EXPECT_EQ(d.channels, 2u) << d.name;
  }

  ASSERT_TRUE(mics.set_default_source("zt_headset"));
  devices = list_input_devices(*service);
  ASSERT_TRUE(devices) << devices.error();
  ordered_json listed = ordered_json::array();
  for (const auto& d : *devices) {
    EXPECT_EQ(d.is_default, d.name == "Headset Microphone") << d.name;
    listed.push_back(input_device_to_json(d));
  }
  std::printf("get_input_devices: %s\n", listed.dump().c_str());

  // Unplugged and plugged in while the service lives: the next list shows it.
  ASSERT_TRUE(mics.remove("zt_twin"));
  ASSERT_TRUE(mics.remove("zt_desk"));
  ASSERT_TRUE(mics.add("zt_usb", "USB Microphone"));
  devices = list_input_devices(*service);
  ASSERT_TRUE(devices) << devices.error();
  EXPECT_EQ(names_of(*devices), (std::vector<std::string>{"Headset Microphone", "USB Microphone"}));
}

TEST_F(PulseCapture, RecordsTheChosenMicrophoneWhileTheOtherStaysSilent) {
  ASSERT_TRUE(mics.add("zt_desk", "Desk Microphone"));
  ASSERT_TRUE(mics.add("zt_headset", "Headset Microphone"));

  LogCapture logs("info");
  auto desk = start_recorder(*service, std::string("Desk Microphone"));
  ASSERT_TRUE(desk) << desk.error();
  auto headset = start_recorder(*service, std::string("Headset Microphone"));
  ASSERT_TRUE(headset) << headset.error();
  std::this_thread::sleep_for(200ms);

  // The level rises while the speech plays into the desk microphone.
  auto playing = std::async(std::launch::async, [&] { play_into(VirtualMicrophones::sink_of("zt_desk")); });
  float desk_level = 0.0f;
  float headset_level = 0.0f;
  while (playing.wait_for(10ms) != std::future_status::ready) {
    desk_level = std::max(desk_level, (*desk)->input_level());
    headset_level = std::max(headset_level, (*headset)->input_level());
  }
  playing.get();
  std::this_thread::sleep_for(300ms);
  const RecordingResult desk_result = stop_recorder(std::move(*desk));
  const RecordingResult headset_result = stop_recorder(std::move(*headset));

  EXPECT_GT(desk_level, 0.01f);
  EXPECT_EQ(headset_level, 0.0f);
  EXPECT_FALSE(desk_result.is_all_silence);
  EXPECT_GT(peak_of(desk_result), 0.05f);
  EXPECT_GT(desk_result.duration_secs, 1.0f);
  EXPECT_TRUE(headset_result.is_all_silence) << "peak " << peak_of(headset_result);
  EXPECT_TRUE(logs.contains(log::Level::Info, "Using input device: Desk Microphone"));
  EXPECT_TRUE(logs.contains(log::Level::Info, "Input format: 48000 Hz, 2 channels, F32"));
}

// No microphone chosen, or one that is gone: the default source records, here
// the monitor of "virt".
TEST_F(PulseCapture, TheDefaultSourceRecordsWhenNoChosenMicrophoneIsThere) {
  ASSERT_TRUE(mics.add("zt_desk", "Desk Microphone"));
  ASSERT_TRUE(mics.remove("zt_desk"));
  for (const std::optional<std::string>& chosen :
       {std::optional<std::string>(), std::optional<std::string>("Desk Microphone")}) {
    SCOPED_TRACE(chosen.value_or("(none)"));
    LogCapture logs("info");
    auto handle = start_recorder(*service, chosen);
    ASSERT_TRUE(handle) << handle.error();
    std::this_thread::sleep_for(200ms);
    play_into("virt");
    std::this_thread::sleep_for(300ms);
    const RecordingResult result = stop_recorder(std::move(*handle));
    EXPECT_FALSE(result.is_all_silence);
    EXPECT_GT(peak_of(result), 0.05f);
    EXPECT_EQ(
        logs.contains(log::Level::Warn, "Preferred microphone 'Desk Microphone' not found, falling back to default"),
        chosen.has_value());
    EXPECT_TRUE(logs.contains(log::Level::Info, "Using input device: Monitor of Null Output"));
  }
}

// The server moves a stream whose source goes away to its default source.
TEST_F(PulseCapture, AMicrophoneRemovedWhileRecordingLeavesTheRecordingOnTheDefaultSource) {
  ASSERT_TRUE(mics.add("zt_desk", "Desk Microphone"));
  auto handle = start_recorder(*service, std::string("Desk Microphone"));
  ASSERT_TRUE(handle) << handle.error();
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(mics.remove("zt_desk"));
  play_into("virt");
  std::this_thread::sleep_for(300ms);
  const RecordingResult result = stop_recorder(std::move(*handle));
  EXPECT_FALSE(result.is_all_silence);
  EXPECT_GT(peak_of(result), 0.05f);
}

// Without a sound server the program records through PortAudio.
TEST(PulseInputChoice, NoSoundServerAnsweringMeansPortAudio) {
  testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/zemti-no-server");
  EXPECT_FALSE(open_pulse_input_service());

  LogCapture logs("info");
  auto service = make_audio_input_service();
  (void)service->input_devices();
  bool chose_portaudio = false;
  for (const auto& m : logs.messages("zemti_lib::audio::devices"))
    chose_portaudio |= m.rfind("Audio input: PortAudio over ALSA; no sound server (", 0) == 0;
  EXPECT_TRUE(chose_portaudio);
}

// With neither a sound server nor a device of ALSA's own, the failed start
// says why there is no microphone.
TEST(PulseInputChoice, NoMicrophoneWithoutASoundServerNamesTheMissingServer) {
  testing::ScopedEnv server("PULSE_SERVER", "unix:/nonexistent/zemti-no-server");
  auto service = make_audio_input_service();
  auto listed = service->input_devices();
  if (listed && !listed->empty()) GTEST_SKIP() << "ALSA has an input device of its own here";
  auto handle = start_recorder(*service, std::nullopt);
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), "No input device available: no sound server (Connection refused)");
}

}  // namespace
}  // namespace zemti
