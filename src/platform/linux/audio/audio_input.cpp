#include "platform/linux/audio/audio_input.hpp"

#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"
#include "platform/linux/audio/portaudio_input.hpp"
#include "platform/linux/audio/pulse_input.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::audio::devices";

// Forwards to the service chosen at the first call.
class ChosenInputService final : public AudioInputService {
 public:
  // Without a sound server, PortAudio finding no microphone is most likely
  // down to the missing server, and the answer says so.
  Result<AudioDevicePtr> default_input_device() override {
    auto device = chosen().default_input_device();
    if (no_server_.empty() || (device && *device)) return device;
    if (!device) return err(fmt::format("{}; PortAudio: {}", no_server_, device.error()));
    return err(no_server_);
  }
  Result<std::vector<AudioDevicePtr>> input_devices() override { return chosen().input_devices(); }
  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                          SampleFormat format,
                                                          std::unique_ptr<InputCallbacks> callbacks) override {
    return chosen().build_input_stream(device, config, format, std::move(callbacks));
  }

 private:
  AudioInputService& chosen() {
    std::call_once(once_, [this] {
      auto pulse = open_pulse_input_service();
      if (pulse) {
        ZLOG_INFO(kTarget, "Audio input: the sound server's sources");
        service_ = std::move(*pulse);
      } else {
        ZLOG_INFO(kTarget, "Audio input: PortAudio over ALSA; {}", pulse.error());
        no_server_ = pulse.error();
        service_ = make_portaudio_input_service();
      }
    });
    return *service_;
  }

  std::once_flag once_;
  std::shared_ptr<AudioInputService> service_;
  std::string no_server_;  // why no sound server is used, when none is; set once
};

}  // namespace

std::shared_ptr<AudioInputService> make_audio_input_service() { return std::make_shared<ChosenInputService>(); }

}  // namespace zemti
