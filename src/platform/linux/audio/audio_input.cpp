#include "platform/linux/audio/audio_input.hpp"

#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/linux/audio/portaudio_input.hpp"
#include "platform/linux/audio/pulse_input.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::audio::devices";

// Chooses the backend at every question: the sound server's sources whenever
// a server answers; PortAudio over ALSA only when there is no server at all.
// A server that takes connections and does not answer is reported as such:
// ALSA's pulse plugin would only reach the same server and wait for it.
class ChosenInputService final : public AudioInputService {
 public:
  Result<AudioDevicePtr> default_input_device() override {
    std::string no_server;
    auto chosen = choose(&no_server);
    if (!chosen) return err(chosen.error());
    auto device = (*chosen)->default_input_device();
    // Without a sound server, PortAudio finding no microphone is most likely
    // down to the missing server, and the answer says so.
    if (no_server.empty() || (device && *device)) return device;
    if (!device) return err(fmt::format("{}; PortAudio: {}", no_server, device.error()));
    return err(no_server);
  }
  Result<std::vector<AudioDevicePtr>> input_devices() override {
    auto chosen = choose();
    if (!chosen) return err(chosen.error());
    return (*chosen)->input_devices();
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                          SampleFormat format,
                                                          std::unique_ptr<InputCallbacks> callbacks) override {
    auto chosen = choose();
    if (!chosen) return err(chosen.error());
    return (*chosen)->build_input_stream(device, config, format, std::move(callbacks));
  }

 private:
  // The backend for one question, logged when it changes.
  // `no_server`, when given, gets why there is no sound server when PortAudio is chosen.
  Result<AudioInputService*> choose(std::string* no_server = nullptr) {
    std::string why;
    const ServerAnswer answer = pulse_->reach(why);
    {
      std::lock_guard lock(mu_);
      if (last_ != answer) {
        switch (answer) {
          case ServerAnswer::Answered: ZLOG_INFO(kTarget, "Audio input: the sound server's sources"); break;
          case ServerAnswer::NoServer: ZLOG_INFO(kTarget, "Audio input: PortAudio over ALSA; {}", why); break;
          default: ZLOG_WARN(kTarget, "Audio input: none; {}", why); break;
        }
      }
      last_ = answer;
    }
    if (answer == ServerAnswer::Answered) return static_cast<AudioInputService*>(pulse_.get());
    if (answer != ServerAnswer::NoServer) return err(why);
    if (no_server != nullptr) *no_server = why;
    return portaudio();
  }

  AudioInputService* portaudio() {
    std::call_once(portaudio_once_, [this] { portaudio_ = make_portaudio_input_service(); });
    return portaudio_.get();
  }

  const std::shared_ptr<PulseInput> pulse_ = make_pulse_input_service();
  std::once_flag portaudio_once_;
  std::shared_ptr<AudioInputService> portaudio_;
  std::mutex mu_;
  std::optional<ServerAnswer> last_;  // the answer the last choice followed; under mu_
};

}  // namespace

std::shared_ptr<AudioInputService> make_audio_input_service() { return std::make_shared<ChosenInputService>(); }

}  // namespace zemti
