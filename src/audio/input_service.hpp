#pragma once
// The audio input service: what recording asks of the platform's sound system.
// Adapters implement it (the sound server, PortAudio on Linux); tests use fakes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zemti {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view sample_format_name(SampleFormat format);

// A device's default input configuration.
struct InputConfig {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
};

// The settings an input stream is built with (buffer size: the service's default).
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<std::string> name() const = 0;
  virtual Result<InputConfig> default_input_config() const = 0;
};
using AudioDevicePtr = std::shared_ptr<const AudioDevice>;

// What a stream calls back. The stream owns it and releases it when the stream
// is released. `on_data` runs on the service's callback thread with one buffer
// of interleaved samples in the stream's format (`count` samples, not frames).
class InputCallbacks {
 public:
  virtual ~InputCallbacks() = default;
  virtual void on_data(const void* samples, std::size_t count) noexcept = 0;
  virtual void on_error(const std::string& description) noexcept = 0;
};

// Told, on the service's thread, that a recording's stream has failed (the
// sound server or the device went away) and no more audio comes; with the
// service's description.
using StreamLost = std::function<void(const std::string& description)>;

// A built input stream. Releasing it stops it and releases its callbacks; after
// the destructor returns no callback runs any more.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual Status play() = 0;
  // Tells what a playing stream that has stopped delivering buffers has met,
  // as the end of "The recording stopped early: {}". Called on the recording's
  // worker thread, possibly after the stream is gone; it may ask the service
  // (within its bound).
  virtual std::function<std::string()> stall_reason() const {
    return [] { return std::string("the microphone stopped delivering audio"); };
  }
};

class AudioInputService {
 public:
  virtual ~AudioInputService() = default;
  // The system default input device; none when there is none. An error text
  // when the service cannot be asked (no sound server, or one that does not
  // answer), which says why.
  virtual Result<AudioDevicePtr> default_input_device() = 0;
  // Devices that offer at least one input configuration, in the service's order.
  virtual Result<std::vector<AudioDevicePtr>> input_devices() = 0;
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(
      const AudioDevice& device, const StreamConfig& config, SampleFormat format,
      std::unique_ptr<InputCallbacks> callbacks) = 0;
};

}  // namespace zemti
