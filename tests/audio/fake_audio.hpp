/*
 * FakeService answers each AudioInputService call from public fields that a test sets beforehand:
 * a default device, a device list, or error strings that make the matching call fail.
 * build_input_stream returns a Stream that owns the recorder's callbacks. play() makes that Stream
 * the live one, and deliver and report_error reach the live Stream's callbacks only while holding
 * mu_. Destroying a Stream unregisters it and lowers streams_alive, so a test can tell whether the
 * recorder let go of its stream. deliver returns false when no stream is live, either before
 * play() or after the stream is gone.
 */
#pragma once
// A scriptable audio input service for the recorder tests.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/input_service.hpp"

namespace zemti::testing {

class FakeDevice final : public AudioDevice {
 public:
  FakeDevice(std::optional<std::string> name, InputConfig config)
      : name_(std::move(name)), config_(config) {}
  // With this constructor config_ stays value-initialised and default_input_config always fails
  // with the given message.
  FakeDevice(std::optional<std::string> name, std::string config_error)
      : name_(std::move(name)), config_error_(std::move(config_error)) {}

  Result<std::string> name() const override {
    // An empty name_ scripts a device whose name cannot be read.
    if (!name_) return err("name unreadable");
    return *name_;
  }
  Result<InputConfig> default_input_config() const override {
    if (config_error_) return err(*config_error_);
    return config_;
  }

 private:
  std::optional<std::string> name_;
  InputConfig config_{};
  std::optional<std::string> config_error_;
};

// Devices made here always report a readable config; pass an empty name to get an unreadable name.
inline AudioDevicePtr device(std::optional<std::string> name, std::uint32_t rate = 48000,
                             std::uint16_t channels = 2, SampleFormat format = SampleFormat::F32) {
  return std::make_shared<FakeDevice>(std::move(name), InputConfig{rate, channels, format});
}

class FakeService final : public AudioInputService {
 public:
  AudioDevicePtr default_device;
  std::optional<std::string> default_error;  // the default cannot be asked for
  // Holds an empty list by default, so listing succeeds with no devices; nullopt makes
  // input_devices fail.
  std::optional<std::vector<AudioDevicePtr>> devices = std::vector<AudioDevicePtr>{};
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
  // streams_alive rises in Stream's constructor and falls in its destructor, while streams_built
  // counts only successful builds.
  std::atomic<int> streams_alive{0};
  std::atomic<int> streams_built{0};

  Result<AudioDevicePtr> default_input_device() override {
    if (default_error) return err(*default_error);
    return default_device;
  }
  Result<std::vector<AudioDevicePtr>> input_devices() override {
    if (!devices) return err("no sound server");
    return *devices;
  }
  Result<std::unique_ptr<InputStream>> build_input_stream(
      const AudioDevice&, const StreamConfig& config, SampleFormat,
      std::unique_ptr<InputCallbacks> callbacks) override {
    // A build error returns before any Stream exists, so neither counter moves and last_config
    // keeps its old value.
    if (build_error) return err(*build_error);
    std::lock_guard lock(mu_);
    last_config = config;
    auto stream = std::make_unique<Stream>(this, std::move(callbacks));
    ++streams_built;
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  // Delivers one buffer to the live stream's data callback, as the audio thread would.
  template <class T>
  bool deliver(const std::vector<T>& buffer) {
    // Holding mu_ across on_data makes a concurrent Stream destructor wait until the callback
    // returns.
    std::lock_guard lock(mu_);
    // False both before play() and after the stream is destroyed, which lets callers check for
    // release.
    if (!live_) return false;
    live_->callbacks->on_data(buffer.data(), buffer.size());
    return true;
  }
  void report_error(const std::string& what) {
    std::lock_guard lock(mu_);
    if (live_) live_->callbacks->on_error(what);
  }

  StreamConfig last_config{};

 private:
  struct Stream final : InputStream {
    Stream(FakeService* s, std::unique_ptr<InputCallbacks> cb) : service(s), callbacks(std::move(cb)) {
      ++service->streams_alive;
    }
    ~Stream() override {
      // Clears live_ only when it points at this stream, so destroying an older stream cannot
      // unregister a newer one.
      std::lock_guard lock(service->mu_);
      if (service->live_ == this) service->live_ = nullptr;
      // Callbacks are released before the count drops, so streams_alive reaching 0 means they are
      // already gone.
      callbacks.reset();
      --service->streams_alive;
    }
    Status play() override {
      // Fails before live_ is set, so later deliver calls keep returning false.
      if (service->play_error) return err(*service->play_error);
      std::lock_guard lock(service->mu_);
      service->live_ = this;
      return {};
    }
    FakeService* service;
    std::unique_ptr<InputCallbacks> callbacks;
  };

  std::mutex mu_;
  // Non-owning pointer, set by play() and cleared by the owning Stream's destructor.
  Stream* live_ = nullptr;
};

}  // namespace zemti::testing
