// A dictation from hotkey to typed text with the real adapters: X11 global
// shortcuts, the sound server's sources (virtual microphones that play
// synthetic speech), the cloud engine against a loopback speech service, the
// cleanup, and XTEST typing into a receiver window.
#include <gtest/gtest.h>

// Before any Xlib header: Xlib's macros clash with the HTTP library's names.
#include "support/loopback_server.hpp"

#include <cmath>
#include <cstring>
#include <mutex>

#include "app/startup.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "platform/linux/x11/x11_focus.hpp"
#include "platform/linux/x11/x11_keystrokes.hpp"
#include "platform/linux/x11/x11_shortcut_service.hpp"
#include "support/test_support.hpp"
#include "support/virtual_microphones.hpp"
#include "support/whisper_models.hpp"
#include "support/x11_receiver_client.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef None
#undef Status

namespace zemti {
namespace {

using testing::run_command;

// What the speech service saw of one upload.
struct Upload {
  // The value of the multipart part named "model".
  std::string model;
  std::string filename;
  std::string content_type;
  // The raw bytes of the "file" part, a whole WAV file including its header.
  std::string wav;
  // The request's Authorization header exactly as it arrived.
  std::string authorization;
};

// Copies four bytes at `at` in the host's byte order, which matches WAV's little-endian fields on
// a little-endian host. Through memcpy the read needs no alignment, but the caller must make sure
// that at + 4 does not pass the end of the string.
std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
std::uint16_t le16(const std::string& b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// Starts the core with the real X11, audio and injection adapters, a loopback speech service and a
// receiver window. Each test then drives a whole dictation by faking hotkey presses and playing
// speech into a sound-server sink.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both the X display and a reachable sound server are required. Without them the whole fixture
    // is skipped, and TearDown then finds keyboard still null.
    if (!std::getenv("DISPLAY") || run_command({"pactl", "info"}) != 0) {
      GTEST_SKIP() << "needs the X display and the sound server that scripts/test starts";
    }
    // Speech: 48 kHz stereo with silence around it.
    ASSERT_EQ(run_command({"espeak-ng", "-w", (dir / "voice.wav").string(), "Hello from the test."}), 0);
    // Resamples the synthetic voice to 48 kHz stereo 16-bit and adds 0.5 s of silence on each
    // side. That padding is what the upload-length bounds in the first test expect to be trimmed
    // away.
    ASSERT_EQ(run_command({"sox", "-q", (dir / "voice.wav").string(), "-r", "48000", "-c", "2", "-b", "16",
                           (dir / "speech.wav").string(), "pad", "0.5", "0.5"}),
              0);

    // The speech service: checks nothing itself, keeps what it was sent.
    mock.server().Post("/transcribe", [this](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
      Upload up;
      up.authorization = req.get_header_value("Authorization");
      // The multipart header callback points target at the field that the following content chunks
      // go into. Parts other than "file" and "model" set it to null, so their bytes are dropped.
      std::string* target = nullptr;
      reader(
          [&](const httplib::MultipartFormData& part) {
            if (part.name == "file") {
              up.filename = part.filename;
              up.content_type = part.content_type;
              target = &up.wav;
            } else if (part.name == "model") {
              target = &up.model;
            } else {
              target = nullptr;
            }
            return true;
          },
          [&](const char* data, size_t n) {
            if (target) target->append(data, n);
            return true;
          });
      {
        // The handler runs on the server's thread while the tests read uploads from the test
        // thread, so every access goes through mu.
        std::lock_guard lock(mu);
        uploads.push_back(up);
      }
      // The reply wraps the text in spaces and starts with a filler word, so the tests can tell
      // the cleaned text apart from the "original" in the transcription-ready payload.
      res.set_content(R"({"text":"  Um, hello from the test.  ","language":"en"})", "application/json");
    });
    mock.start();

    // These variables aim the cloud engine's URL and its probe hosts at the loopback server. They
    // are held in env until the fixture is destroyed, and the core, which is reset in TearDown, is
    // gone before they are restored.
    env.push_back(std::make_unique<testing::ScopedEnv>("ZEMTI_MOCK_GROQ_API_URL", mock.url("/transcribe")));
    env.push_back(std::make_unique<testing::ScopedEnv>("ZEMTI_PROBE_HOSTS",
                                                       "127.0.0.1:" + std::to_string(mock.port())));

    // The core with the real adapters.
    CoreAdapters adapters;
    adapters.data_dir = dir / "data";
    adapters.events = events;
    adapters.audio = make_audio_input_service();
    // One X connection is shared by the accessibility probe, the focus service and the keystroke
    // synthesiser.
    auto conn = std::make_shared<x11::Connection>();
    adapters.injection.accessibility = x11::make_accessibility_probe(conn);
    adapters.injection.focus = x11::make_focus_service(conn);
    adapters.injection.keystrokes = x11::make_keystroke_synth(conn);
    auto shortcuts = X11ShortcutService::open();
    ASSERT_TRUE(shortcuts.ok()) << shortcuts.error();
    adapters.shortcuts = std::move(shortcuts).value();
    core = start_core(std::move(adapters));
    // The hotkey is saved before register_hotkeys so that registration picks up F6, which
    // press_hotkey fakes.
    Settings settings = default_settings();
    settings.hotkey = "F6";
    ASSERT_TRUE(core->settings.save(settings).ok());
    auto registered = core->register_hotkeys();
    ASSERT_TRUE(registered.ok()) << registered.error();

    // A separate display connection is used only to fake key events through XTEST.
    keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    ASSERT_TRUE(receiver.started());
    // The receiver must be started and active before any dictation so that the typed text lands in
    // it.
    ASSERT_TRUE(receiver.activate());
  }

  void TearDown() override {
    if (keyboard) XCloseDisplay(keyboard);
    core.reset();
  }

  // With with_shift, Shift goes down before F6 and comes up after it, so the server sees Shift+F6.
  // The tests use this press as the override hotkey. XSync makes sure the events have reached the
  // X server before the caller starts waiting.
  void press_hotkey(bool with_shift = false) {
    KeyCode code = XKeysymToKeycode(keyboard, XK_F6);
    KeyCode shift = XKeysymToKeycode(keyboard, XK_Shift_L);
    if (with_shift) XTestFakeKeyEvent(keyboard, shift, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, code, True, CurrentTime);
    XTestFakeKeyEvent(keyboard, code, False, CurrentTime);
    if (with_shift) XTestFakeKeyEvent(keyboard, shift, False, CurrentTime);
    XSync(keyboard, False);
  }

  // Local mode with the tests' small model (which answers "Hello world" to any speech).
  void use_local(TranscriptionMode mode, bool install_model, bool local_to_cloud = false) {
    Settings s = core->settings.current();
    s.mode = mode;
    s.local_model = "ggml-e2e.bin";
    s.local_to_cloud_fallback = local_to_cloud;
    ASSERT_TRUE(core->settings.save(s).ok());
    // Without install_model no model file exists, and MissingModelFallsBackToTheCloud relies on
    // that.
    if (install_model) {
      std::filesystem::create_directories(dir / "data" / "models");
      testing::write_small_model(dir / "data" / "models" / "ggml-e2e.bin");
    }
  }

  // Returns the mode of the first transcription-ready event, or an empty string if there is none.
  std::string ready_mode() {
    for (const auto& e : events->events()) {
      if (e.name == "transcription-ready") return json::parse(e.payload)["mode"].get<std::string>();
    }
    return "";
  }

  // Waits for an event whose name and payload start match.
  bool wait_event(const std::string& name, const std::string& payload_prefix = "") {
    // Polls up to 3000 times with a 10 ms sleep, about 30 s. rfind(prefix, 0) == 0 tests whether
    // the payload starts with the prefix, so an empty prefix matches any payload. Every recorded
    // event is scanned, so an event left over from an earlier dictation also matches.
    for (int i = 0; i < 3000; ++i) {
      for (const auto& e : events->events()) {
        if (e.name == name && e.payload.rfind(payload_prefix, 0) == 0) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // One dictation: hotkey, speech played into `sink`, hotkey; waits until the
  // controller is idle again.
  void dictate(bool with_shift = false, const std::string& sink = "virt") {
    press_hotkey(with_shift);
    ASSERT_TRUE(wait_event("state-changed", R"({"state":"recording")")) << "the hotkey did not start a recording";
    // The state shows the press at once; the microphone opens on the pool.
    for (int i = 0; i < 3000 && !core->state.recorder->read(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(core->state.recorder->read(), nullptr) << "the microphone did not open";
    // paplay blocks until the clip has finished, so the second press stops the recording only
    // after all of the speech was played. The default sink "virt" is expected to feed the source
    // the recording uses.
    ASSERT_EQ(run_command({"paplay", "-d", sink, (dir / "speech.wav").string()}), 0);
    press_hotkey(with_shift);
    ASSERT_TRUE(wait_event("state-changed", R"({"state":"idle")")) << "the dictation did not end";
  }

  testing::TempDir dir;
  testing::LoopbackServer mock;
  // Guards uploads, which the loopback handler thread and the test thread both touch.
  std::mutex mu;
  std::vector<Upload> uploads;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  // Shared with the core as its event sink, so the tests see every event the core emits.
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  std::unique_ptr<Core> core;
  testing::ReceiverWindow receiver{"e2e receiver"};
  Display* keyboard = nullptr;
};

TEST_F(EndToEnd, SpokenDictationIsUploadedCleanedAndTypedIntoTheFocusedWindow) {
  testing::ScopedEnv key("GROQ_API_KEY", "gsk-e2e-key");
  dictate();

  // The expected text is the cleaned transcript followed by a trailing space.
  EXPECT_TRUE(receiver.wait_for("Hello from the test. ")) << "received: \"" << receiver.received() << "\"";
  std::lock_guard lock(mu);
  ASSERT_EQ(uploads.size(), 1u);
  const Upload& up = uploads[0];
  EXPECT_EQ(up.authorization, "Bearer gsk-e2e-key");
  EXPECT_EQ(up.model, "whisper-large-v3");
  EXPECT_EQ(up.filename, "audio.wav");
  EXPECT_EQ(up.content_type, "audio/wav");
  // A 16 kHz mono 16-bit WAV holding the speech, its silence trimmed.
  ASSERT_GE(up.wav.size(), 44u);
  EXPECT_EQ(up.wav.substr(0, 4), "RIFF");
  // In the canonical 44-byte WAV header, offset 22 holds the channel count (1 for mono), 24 the
  // sample rate, 34 the bits per sample and 40 the size of the data chunk.
  EXPECT_EQ(le16(up.wav, 22), 1);
  EXPECT_EQ(le32(up.wav, 24), 16000u);
  EXPECT_EQ(le16(up.wav, 34), 16);
  const std::uint32_t data = le32(up.wav, 40);
  // The data chunk must end the file straight after a 44-byte header.
  EXPECT_EQ(data + 44, up.wav.size());
  // 16000 samples/s × 2 bytes = 32000 bytes per second of mono 16-bit audio. For example, 48000
  // data bytes are 1.5 s. The clip carries 1 s of padding in total, so more than 2.5 s means the
  // silence was kept.
  const double secs = data / 32000.0;
  EXPECT_GT(secs, 0.6) << "the speech was not recorded";
  EXPECT_LT(secs, 2.5) << "the silence around the speech was not trimmed";
  // Computes the RMS over the samples, normalised to full scale. data / 2 is the number of 16-bit
  // samples, and an RMS at or below 0.01 counts as silence.
  double sum = 0;
  for (std::size_t i = 44; i + 1 < up.wav.size(); i += 2) {
    double s = static_cast<std::int16_t>(le16(up.wav, i)) / 32768.0;
    sum += s * s;
  }
  EXPECT_GT(std::sqrt(sum / (data / 2)), 0.01) << "the upload is silent";

  auto all = events->events();
  auto ready = std::find_if(all.begin(), all.end(), [](const auto& e) { return e.name == "transcription-ready"; });
  ASSERT_NE(ready, all.end());
  auto payload = json::parse(ready->payload);
  // "original" keeps the filler word and loses only the surrounding spaces, while "text" is the
  // cleaned transcript that was typed.
  EXPECT_EQ(payload["mode"], "cloud");
  EXPECT_EQ(payload["text"], "Hello from the test. ");
  EXPECT_EQ(payload["original"], "Um, hello from the test.");
}

TEST_F(EndToEnd, NoKeyAndNoLocalEngineReportsTheErrorAndTypesNothing) {
  testing::ScopedEnv key("GROQ_API_KEY", std::nullopt);
  dictate();

  // With no key, the cloud mode falls back to local, and with no local model the dictation ends in
  // a recording-error instead of an upload.
  EXPECT_TRUE(wait_event("auto-fallback", R"({"from":"cloud","reason":"no_api_key","to":"local"})"));
  ASSERT_TRUE(wait_event("recording-error"));
  for (const auto& e : events->events()) {
    if (e.name == "recording-error") {
      EXPECT_EQ(json::parse(e.payload).get<std::string>().rfind("Local whisper model is not available: ", 0), 0u)
          << e.payload;
    }
    EXPECT_NE(e.name, "transcription-ready");
  }
  // Leaves time for any late typing to arrive before checking that nothing was typed.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(receiver.received(), "");
  std::lock_guard lock(mu);
  EXPECT_TRUE(uploads.empty());
}

// The settings' microphone names a source by its description.
TEST_F(EndToEnd, TheChosenMicrophoneIsRecordedAndAnotherOneIsNot) {
  testing::ScopedEnv key("GROQ_API_KEY", "gsk-e2e-key");
  testing::VirtualMicrophones mics;
  // Each virtual microphone is added with a name and a description. The settings pick a microphone
  // by its description.
  ASSERT_TRUE(mics.add("zt_desk", "Desk Microphone"));
  ASSERT_TRUE(mics.add("zt_headset", "Headset Microphone"));
  Settings s = core->settings.current();
  s.microphone = "Desk Microphone";
  ASSERT_TRUE(core->settings.save(s).ok());
  dictate(false, testing::VirtualMicrophones::sink_of("zt_desk"));
  EXPECT_TRUE(receiver.wait_for("Hello from the test. ")) << "received: \"" << receiver.received() << "\"";
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(uploads.size(), 1u);
    // More than 44 + 32000 bytes means more than one second of 16 kHz mono 16-bit data beyond the
    // header.
    EXPECT_GT(uploads[0].wav.size(), 44u + 32000u) << "less than a second of speech was uploaded";
  }

  // Speech into the desk microphone while the headset is chosen: nothing heard.
  s.microphone = "Headset Microphone";
  ASSERT_TRUE(core->settings.save(s).ok());
  // Clearing the events keeps dictate's waits from matching the first dictation's recording and
  // idle events.
  events->clear();
  dictate(false, testing::VirtualMicrophones::sink_of("zt_desk"));
  // The headset source gets no audio, so the recording counts as zero seconds of silence and
  // nothing more is uploaded.
  EXPECT_TRUE(wait_event("recording-too-short", R"({"duration_secs":0.0,"is_all_silence":true})"));
  std::lock_guard lock(mu);
  EXPECT_EQ(uploads.size(), 1u);
}

TEST_F(EndToEnd, AStoredMicrophoneThatIsGoneRecordsFromTheDefaultSource) {
  testing::ScopedEnv key("GROQ_API_KEY", "gsk-e2e-key");
  Settings s = core->settings.current();
  s.microphone = "Unplugged Microphone";
  ASSERT_TRUE(core->settings.save(s).ok());
  dictate();
  EXPECT_TRUE(receiver.wait_for("Hello from the test. ")) << "received: \"" << receiver.received() << "\"";
  // A stored microphone that no longer exists must not be reported as an error. The speech played
  // into the default sink still has to be recorded and typed.
  for (const auto& e : events->events()) EXPECT_NE(e.name, "recording-error") << e.payload;
  std::lock_guard lock(mu);
  EXPECT_EQ(uploads.size(), 1u);
}

class LocalEndToEnd : public EndToEnd {
 protected:
  void SetUp() override {
    // The skip comes before EndToEnd::SetUp, so no server, core or display connection is started
    // without the test model.
    if (!testing::whisper_test_file("for-tests-ggml-tiny.en.bin")) GTEST_SKIP() << "no whisper.cpp test model";
    EndToEnd::SetUp();
  }
};

TEST_F(LocalEndToEnd, PreloadedModelTranscribesTheDictationLocally) {
  testing::ScopedEnv key("GROQ_API_KEY", std::nullopt);
  use_local(TranscriptionMode::Local, true);
  // Preloading fills the engine slot, whose name and engine the test later compares with the slot
  // after the dictation.
  auto preloaded = core->preload_local_engine();
  ASSERT_TRUE(preloaded.ok()) << preloaded.error();
  auto slot = core->local_engine.slot()->read();
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->name, "ggml-e2e.bin");

  testing::LogCapture logs("info");
  dictate();
  // The small test model answers "Hello world", which cleanup turns into "Hello world. ".
  EXPECT_TRUE(receiver.wait_for("Hello world. ")) << "received: \"" << receiver.received() << "\"";
  EXPECT_EQ(ready_mode(), "local");
  // A "Loading Whisper model" log line during the dictation, or a different engine in the slot
  // afterwards, would mean the preloaded model was not reused.
  for (const auto& m : logs.messages("zemti_lib::transcription::local")) {
    EXPECT_NE(m.rfind("Loading Whisper model", 0), 0u) << "the preloaded model was loaded again";
  }
  EXPECT_EQ(core->local_engine.slot()->read()->engine, slot->engine);
  std::lock_guard lock(mu);
  EXPECT_TRUE(uploads.empty());
}

TEST_F(LocalEndToEnd, OverrideHotkeyOfCloudModeTranscribesLocally) {
  testing::ScopedEnv key("GROQ_API_KEY", "gsk-e2e-key");
  use_local(TranscriptionMode::Cloud, true);
  // The settings choose cloud mode and a key is set, but the Shift+F6 override must still
  // transcribe locally without any upload.
  dictate(/*with_shift=*/true);
  EXPECT_TRUE(receiver.wait_for("Hello world. ")) << "received: \"" << receiver.received() << "\"";
  EXPECT_EQ(ready_mode(), "local");
  std::lock_guard lock(mu);
  EXPECT_TRUE(uploads.empty());
}

TEST_F(LocalEndToEnd, MissingModelFallsBackToTheCloud) {
  testing::ScopedEnv key("GROQ_API_KEY", "gsk-e2e-key");
  // Local mode with no model file and local-to-cloud fallback enabled must emit a local_failed
  // fallback and upload exactly once.
  use_local(TranscriptionMode::Local, false, /*local_to_cloud=*/true);
  dictate();
  EXPECT_TRUE(wait_event("auto-fallback", R"({"from":"local","reason":"local_failed","to":"cloud"})"));
  EXPECT_TRUE(receiver.wait_for("Hello from the test. ")) << "received: \"" << receiver.received() << "\"";
  EXPECT_EQ(ready_mode(), "cloud");
  std::lock_guard lock(mu);
  EXPECT_EQ(uploads.size(), 1u);
}

}  // namespace
}  // namespace zemti
