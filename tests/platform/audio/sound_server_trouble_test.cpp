// The sound server in trouble, on a server of the test's own (the shared one
// stays as it is): killed or stopped (hung) during a recording, the recording
// ends early and what it held goes on as after a stop, the user told why; a
// press meanwhile holds up nobody; a suspended source is named as the cause
// rather than the server; stopped, asking for the microphones holds up
// no caller, and the answer comes as an error. Stopped before the microphone
// was ever used, the server is reported, never bypassed through ALSA, and its
// sources are used once it answers; one that starts later is found.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

// Before any other header: the HTTP library's names.
#include "support/loopback_server.hpp"

#include "app/commands.hpp"
#include "app/core.hpp"
#include "platform/linux/audio/audio_input.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A PulseAudio server on a socket in a private folder, with one null sink
// (its monitor is the only source). Killed and reaped when the object goes,
// and by the kernel should the test program die.
class OwnSoundServer {
 public:
  explicit OwnSoundServer(const std::filesystem::path& dir)
      : dir_(dir), socket_(dir / "native"), address_("unix:" + socket_.string()) {
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::create_directories(dir_ / "home");
    ::chmod((dir_ / "runtime").c_str(), 0700);
  }
  ~OwnSoundServer() { kill(); }
  OwnSoundServer(const OwnSoundServer&) = delete;
  OwnSoundServer& operator=(const OwnSoundServer&) = delete;

  const std::string& address() const { return address_; }

  // Starts it and waits (bounded) until it answers.
  bool start() {
    kill();
    const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string();
    const std::string home = "HOME=" + (dir_ / "home").string();
    const std::string protocol = "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_.string();
    const std::string log = (dir_ / "pulse.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(125);
      int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      const char* argv[] = {"pulseaudio",
                            "-n",
                            "--daemonize=no",
                            "--exit-idle-time=-1",
                            "--disallow-exit",
                            "--use-pid-file=no",
                            "--log-target=stderr",
                            protocol.c_str(),
                            "--load=module-null-sink sink_name=own rate=48000 channels=2",
                            nullptr};
      const char* envp[] = {runtime.c_str(), home.c_str(), "PATH=/usr/bin:/bin", nullptr};
      ::execvpe("pulseaudio", const_cast<char* const*>(argv), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && pid_ > 0; ++i) {
      if (testing::run_command({"sh", "-c", "pactl -s \"$0\" info >/dev/null 2>&1", address_}) == 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Plays `wav` into its sink, whose monitor the recording hears; true once played.
  bool play(const std::filesystem::path& wav) const {
    return testing::run_command({"paplay", "-s", address_, "-d", "own", wav.string()}) == 0;
  }
  // Suspends (or resumes) its sink, and so the monitor that is its only
  // source, as the server does with an unplugged device: the server still
  // answers, no audio comes.
  bool suspend_source(bool on) const {
    return testing::run_command({"pactl", "-s", address_, "suspend-sink", "own", on ? "1" : "0"}) == 0;
  }
  // Stops the server until resume(), or until the returned guard goes, so a
  // failed assertion never leaves it stopped. Never kill(-1, …): that would
  // signal every process there is.
  struct Paused {
    OwnSoundServer* server;
    ~Paused() { server->resume(); }
  };
  [[nodiscard]] Paused pause() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
    return Paused{this};
  }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
  }
  std::string log() const { return testing::read_text_file(dir_ / "pulse.log"); }

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::string address_;
  pid_t pid_ = -1;
};

struct Trusted : AccessibilityProbe {
  bool is_trusted() override { return true; }
};

// No keyboard here: a dictation's text is not typed (an "injection-error").
struct NoKeystrokes : KeystrokeSynth {
  Result<std::unique_ptr<Keystrokes>> create() override { return err("no keyboard in this test"); }
};

struct NoShell : ShellOps {
  void show_main_window() override {}
  void hide_main_window() override {}
  void relaunch() override {}
};

class SoundServerTrouble : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.start()) << "pulseaudio did not start:\n" << server.log();
    CoreAdapters a;
    a.data_dir = dir.path() / "data";
    a.events = events;
    a.runtime = std::make_shared<Runtime>(2, 2);
    a.audio = make_audio_input_service();
    a.injection.accessibility = std::make_shared<Trusted>();
    a.injection.keystrokes = std::make_shared<NoKeystrokes>();
    core = std::make_unique<Core>(std::move(a));
    table = std::make_unique<CommandTable>(CommandContext{core.get(), &shell});
  }

  // True when the microphone list is answered.
  bool list_answers() {
    auto answered = std::make_shared<std::promise<bool>>();
    auto ok = answered->get_future();
    table->invoke("get_input_devices", "", [answered](bool good, std::string) { answered->set_value(good); });
    return ok.wait_for(30s) == std::future_status::ready && ok.get();
  }
  void cancel() {
    auto cancelled = std::make_shared<std::promise<void>>();
    table->invoke("cancel_dictation", "", [cancelled](bool, std::string) { cancelled->set_value(); });
    cancelled->get_future().wait();
  }
  // The events so far whose name is `name`.
  std::vector<std::string> payloads(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& e : events->events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
  // True once the recording's microphone is open (the press opens it on the pool).
  bool microphone_open() {
    return wait_for([&] { return core->state.recorder->read() != nullptr; }, 10s);
  }
  // True once the recording under way holds samples.
  bool something_recorded() {
    return wait_for(
        [&] {
          auto handle = core->state.recorder->read();
          return handle && handle->samples && handle->samples->size() > 0;
        },
        10s);
  }
  // Asks for the microphone list; the answer's future.
  std::future<std::pair<bool, std::string>> ask_list() {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    table->invoke("get_input_devices", "", [promise](bool ok, std::string payload) {
      promise->set_value({ok, std::move(payload)});
    });
    return answer;
  }
  bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  testing::TempDir dir;
  OwnSoundServer server{dir.path() / "pulse"};
  testing::ScopedEnv to_own_server{"PULSE_SERVER", server.address()};
  std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();
  NoShell shell;
  std::unique_ptr<Core> core;
  std::unique_ptr<CommandTable> table;
};

TEST_F(SoundServerTrouble, ServerKilledDuringARecordingEndsItEarly) {
  const std::string recording = R"({"state":"recording","mode":"cloud"})";
  const std::string processing = R"({"state":"processing","mode":"cloud"})";
  const std::string idle = R"({"state":"idle","mode":null})";
  core->controller.handle_hotkey_press(false);
  ASSERT_EQ(payloads("state-changed"), std::vector<std::string>{recording}) << events->events().size();
  ASSERT_TRUE(microphone_open()) << events->events().size();
  ASSERT_TRUE(something_recorded());

  testing::LogCapture logs("info");
  server.kill();
  const auto killed = Clock::now();
  ASSERT_TRUE(wait_for([&] { return !payloads("recording-error").empty(); }, 10s)) << "no error event";
  const auto took = Clock::now() - killed;
  EXPECT_LT(took, 5s) << "the error came late";
  EXPECT_EQ(payloads("recording-error"),
            std::vector<std::string>{
                R"x("The recording stopped early: the sound server went away (Connection terminated)")x"});
  ASSERT_TRUE(wait_for([&] { return payloads("state-changed").back() == idle; }, 5s));
  // What it held went on as after a stop: silence here, so too short.
  EXPECT_EQ(payloads("state-changed"), (std::vector<std::string>{recording, processing, idle}));
  EXPECT_EQ(payloads("recording-too-short").size(), 1u);
  EXPECT_EQ(core->controller.current_status(), DictationStatus::Idle);
  EXPECT_EQ(core->state.recorder->read(), nullptr);
  EXPECT_TRUE(
      logs.contains(log::Level::Error, "Audio stream error: the sound server went away (Connection terminated)"));

  // With a server back, the next dictation records.
  ASSERT_TRUE(server.start()) << server.log();
  events->clear();
  core->controller.handle_hotkey_press(false);
  EXPECT_EQ(payloads("state-changed"), std::vector<std::string>{recording});
  EXPECT_TRUE(microphone_open());
  EXPECT_TRUE(payloads("recording-error").empty()) << payloads("recording-error").front();
  cancel();
}

// Stopped, the server keeps the connection and sends nothing: once no audio
// has come for the bound, the recording ends early and goes on as after a
// stop. A press while it hangs shows the recording at once, then the error
// with its cause; once the server goes on, the next dictation records.
TEST_F(SoundServerTrouble, ServerHungDuringARecordingEndsItEarly) {
  const std::string recording = R"({"state":"recording","mode":"cloud"})";
  const std::string processing = R"({"state":"processing","mode":"cloud"})";
  const std::string idle = R"({"state":"idle","mode":null})";
  core->controller.handle_hotkey_press(false);
  ASSERT_TRUE(microphone_open());
  ASSERT_TRUE(something_recorded());
  ASSERT_TRUE(payloads("recording-error").empty()) << payloads("recording-error").front();

  testing::LogCapture logs("info");
  const auto paused = server.pause();
  ASSERT_TRUE(wait_for([&] { return !payloads("recording-error").empty(); }, 20s)) << "no error event";
  EXPECT_EQ(payloads("recording-error"),
            std::vector<std::string>{R"("The recording stopped early: the sound server stopped answering")"});
  ASSERT_TRUE(wait_for([&] { return payloads("state-changed").back() == idle; }, 10s));
  EXPECT_EQ(payloads("state-changed"), (std::vector<std::string>{recording, processing, idle}));
  EXPECT_EQ(payloads("recording-too-short").size(), 1u);
  EXPECT_EQ(core->controller.current_status(), DictationStatus::Idle);
  EXPECT_EQ(core->state.recorder->read(), nullptr);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Recording ended: the sound server stopped answering"));

  // A press while it hangs: the state shows it before the sound server is
  // heard from (the hang is known by now, so the error may follow at once),
  // and the error names the cause.
  events->clear();
  core->controller.handle_hotkey_press(false);
  ASSERT_FALSE(events->events().empty());
  EXPECT_EQ(events->events().front().payload, recording) << "the press waited for the sound server";
  ASSERT_TRUE(wait_for([&] { return payloads("state-changed").back() == idle; }, 20s));
  EXPECT_EQ(payloads("state-changed"), (std::vector<std::string>{recording, idle}));
  EXPECT_EQ(payloads("recording-error"),
            std::vector<std::string>{R"("No input device available: the sound server did not answer within 3000 ms")"});
  EXPECT_EQ(core->state.recorder->read(), nullptr);

  // Once the program hears from the server again, the next dictation records.
  server.resume();
  ASSERT_TRUE(wait_for([&] { return list_answers(); }, 20s));
  events->clear();
  core->controller.handle_hotkey_press(false);
  EXPECT_TRUE(microphone_open());
  EXPECT_TRUE(payloads("recording-error").empty()) << payloads("recording-error").front();
  cancel();
}

// Asked while the server is stopped (it keeps its connections, answers
// nothing), the list holds up no caller: the command runs on the pool, and
// its answer is an error once the server's time is up.
TEST_F(SoundServerTrouble, AHungServerHoldsUpNoCallerOfTheMicrophoneList) {
  auto ask = [&](std::chrono::nanoseconds* call_time = nullptr) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    const auto at = Clock::now();
    table->invoke("get_input_devices", "", [promise](bool ok, std::string payload) {
      promise->set_value({ok, std::move(payload)});
    });
    if (call_time) *call_time = Clock::now() - at;
    return answer;
  };
  auto listed = ask();
  ASSERT_EQ(listed.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(listed.get(), (std::pair<bool, std::string>{true, "[]"})) << "the only source is a monitor";

  const auto paused = server.pause();
  std::chrono::nanoseconds call_time{};
  const auto asked = Clock::now();
  auto hung = ask(&call_time);
  EXPECT_LT(call_time, 500ms) << "the caller waited for the sound server";
  // The caller's thread goes on with other commands meanwhile.
  std::string state;
  table->invoke("get_app_state", "", [&](bool, std::string payload) { state = std::move(payload); });
  EXPECT_EQ(state, R"("idle")");
  ASSERT_EQ(hung.wait_for(60s), std::future_status::ready);
  // The list asks the server twice (the default source, then the sources):
  // the second question is not made to wait out a bound of its own.
  EXPECT_LT(Clock::now() - asked, 6s) << "the answer waited more than the one bound it names";
  const auto [ok, payload] = hung.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(payload, "Failed to enumerate input devices: the sound server did not answer within 3000 ms");

  // Once the server answers the question it left waiting, the list is answered again.
  server.resume();
  EXPECT_TRUE(wait_for([&] { return list_answers(); }, 20s));
}

// A source that stops delivering while the server answers is named as the
// cause, not the server.
TEST_F(SoundServerTrouble, ASuspendedSourceIsToldApartFromAHungServer) {
  core->controller.handle_hotkey_press(false);
  ASSERT_TRUE(microphone_open());
  ASSERT_TRUE(something_recorded());
  ASSERT_TRUE(server.suspend_source(true));
  ASSERT_TRUE(wait_for([&] { return !payloads("recording-error").empty(); }, 20s)) << "no error event";
  EXPECT_EQ(payloads("recording-error"),
            std::vector<std::string>{R"("The recording stopped early: the microphone stopped delivering audio")"});
  EXPECT_TRUE(wait_for([&] { return core->controller.current_status() == DictationStatus::Idle; }, 10s));
}

// Stopped before the microphone was ever used, the server is reported as not
// answering: not replaced by ALSA (whose pulse plugin would wait for the same
// server without limit). A press ends in that error within the bound, many
// list questions at once share one and fill no pool, other commands go on;
// once the server answers, the list is its sources and a dictation records.
TEST_F(SoundServerTrouble, AServerHungBeforeTheFirstUseIsReportedNotBypassed) {
  const std::string idle = R"({"state":"idle","mode":null})";
  const std::string no_answer = "the sound server did not answer within 3000 ms";
  testing::LogCapture logs("info");
  const auto paused = server.pause();

  std::vector<std::future<std::pair<bool, std::string>>> lists;
  for (int i = 0; i < 20; ++i) lists.push_back(ask_list());
  core->controller.handle_hotkey_press(false);
  auto snippets = std::make_shared<std::promise<bool>>();
  auto snippets_answered = snippets->get_future();
  table->invoke("get_snippets", "", [snippets](bool ok, std::string) { snippets->set_value(ok); });
  ASSERT_EQ(snippets_answered.wait_for(5s), std::future_status::ready) << "the pool is held by the sound server";
  EXPECT_TRUE(snippets_answered.get());

  for (auto& list : lists) {
    ASSERT_EQ(list.wait_for(8s), std::future_status::ready) << "a microphone list went unanswered";
    EXPECT_EQ(list.get(), (std::pair<bool, std::string>{false, "Failed to enumerate input devices: " + no_answer}));
  }
  ASSERT_TRUE(wait_for([&] { return !payloads("state-changed").empty() && payloads("state-changed").back() == idle; },
                       15s))
      << "the press is still waiting";
  EXPECT_EQ(payloads("recording-error"), std::vector<std::string>{"\"No input device available: " + no_answer + "\""});
  for (const auto& m : logs.messages("zemti_lib::audio::devices")) EXPECT_EQ(m.find("PortAudio"), std::string::npos) << m;

  // Awake, it is asked again: its sources (here only a monitor, left out),
  // not ALSA's devices, and a dictation records from it.
  server.resume();
  ASSERT_TRUE(wait_for([&] { return list_answers(); }, 20s));
  auto listed = ask_list();
  ASSERT_EQ(listed.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(listed.get(), (std::pair<bool, std::string>{true, "[]"}));
  events->clear();
  core->controller.handle_hotkey_press(false);
  EXPECT_TRUE(microphone_open());
  EXPECT_TRUE(payloads("recording-error").empty()) << payloads("recording-error").front();
  cancel();
}

// Started after the program, with no server at first: the next list and the
// next press find it.
TEST_F(SoundServerTrouble, AServerThatStartsLaterIsFound) {
  const std::string idle = R"({"state":"idle","mode":null})";
  server.kill();
  auto before = ask_list();
  ASSERT_EQ(before.wait_for(10s), std::future_status::ready);
  core->controller.handle_hotkey_press(false);
  ASSERT_TRUE(wait_for([&] { return core->controller.current_status() == DictationStatus::Idle ||
                                    core->state.recorder->read() != nullptr; },
                       15s));
  cancel();

  ASSERT_TRUE(server.start()) << server.log();
  auto after = ask_list();
  ASSERT_EQ(after.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(after.get(), (std::pair<bool, std::string>{true, "[]"})) << "not the server's sources";
  events->clear();
  core->controller.handle_hotkey_press(false);
  EXPECT_TRUE(microphone_open());
  EXPECT_TRUE(payloads("recording-error").empty()) << payloads("recording-error").front();
  cancel();
}

// Stopped right after the user spoke: what was said is transcribed (by a
// loopback speech service) and the user told why the recording ended.
TEST_F(SoundServerTrouble, SpeechBeforeTheServerHangsIsTranscribed) {
  const auto voice = dir.path() / "voice.wav";
  const auto speech = dir.path() / "speech.wav";
  ASSERT_EQ(testing::run_command({"espeak-ng", "-w", voice.string(), "Hello from the test."}), 0);
  ASSERT_EQ(testing::run_command({"sox", "-q", voice.string(), "-r", "48000", "-c", "2", "-b", "16", speech.string(),
                                  "pad", "0.3", "0.3"}),
            0);
  std::mutex mu;
  std::size_t uploaded = 0;
  testing::LoopbackServer mock;
  mock.server().Post("/transcribe", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      for (const auto& [name, file] : req.files) {
        if (name == "file") uploaded = file.content.size();
      }
    }
    res.set_content(R"({"text":"Hello from the test.","language":"en"})", "application/json");
  });
  mock.start();
  testing::ScopedEnv url("ZEMTI_MOCK_GROQ_API_URL", mock.url("/transcribe"));
  testing::ScopedEnv probe("ZEMTI_PROBE_HOSTS", "127.0.0.1:" + std::to_string(mock.port()));
  testing::ScopedEnv key("GROQ_API_KEY", "gsk-test-key");

  core->controller.handle_hotkey_press(false);
  ASSERT_TRUE(microphone_open());
  ASSERT_TRUE(server.play(speech));
  const auto paused = server.pause();
  ASSERT_TRUE(wait_for([&] { return !payloads("transcription-ready").empty(); }, 30s))
      << "nothing transcribed; errors: " << payloads("recording-error").size();
  EXPECT_NE(payloads("transcription-ready").front().find("Hello from the test."), std::string::npos)
      << payloads("transcription-ready").front();
  EXPECT_EQ(payloads("recording-error"),
            std::vector<std::string>{R"("The recording stopped early: the sound server stopped answering")"});
  std::lock_guard lock(mu);
  EXPECT_GT(uploaded, 16000u) << "the speech was not sent";
}

}  // namespace
}  // namespace zemti
