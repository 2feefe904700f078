#include "platform/linux/audio/portaudio_input.hpp"

#include "platform/linux/audio/pulse_input.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace zemti {
namespace {

// ALSA prints its own diagnostics on standard error while PortAudio probes
// devices; the log is ours alone.
void silent_alsa_handler(const char*, int, const char*, int, const char*, ...) {}

// The JACK client library (loaded with PortAudio, and by ALSA's jack device)
// prints on standard error when no JACK server runs. Its message hooks are
// set when the library is present; nothing is linked for it.
void silent_jack_message(const char*) {}
void silence_jack() {
  using SetHook = void (*)(void (*)(const char*));
  for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
    if (void* sym = dlsym(RTLD_DEFAULT, name)) reinterpret_cast<SetHook>(sym)(silent_jack_message);
  }
}

// The one bound every question to the sound system ends within.
constexpr std::chrono::milliseconds kPortAudioBound = kSoundServerBound;

std::string pa_error_text(PaError error) {
  if (error == paUnanticipatedHostError) {
    const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo();
    if (info != nullptr && info->errorText != nullptr && info->errorText[0] != '\0') return info->errorText;
  }
  return Pa_GetErrorText(error);
}

// ALSA's devices may reach a sound server (its pulse plugin) and wait for it
// without limit. Every PortAudio call that may go down to a device runs on a
// thread of its own, one at a time, and its caller waits for it within the
// bound; a call that overruns it keeps its thread until it returns, and until
// then the next caller waits at most the rest of its own bound for it.
class BoundedCalls {
 public:
  // `call` returns a Result (or Status): its answer, or the bound's error.
  template <class Call>
  auto run(Call call) -> decltype(call()) {
    using Answered = decltype(call());
    const auto deadline = std::chrono::steady_clock::now() + kPortAudioBound;
    {
      std::unique_lock lock(mu_);
      if (!idle_.wait_until(lock, deadline, [this] { return !busy_; })) return err(no_answer_text());
      busy_ = true;
    }
    struct Answer {
      std::mutex mu;
      std::condition_variable done;
      std::optional<Answered> result;
    };
    auto answer = std::make_shared<Answer>();
    try {
      std::thread([this, answer, call = std::move(call)]() mutable {
        pthread_setname_np(pthread_self(), "zemti-portaudio");
        Answered result = call();
        {
          std::lock_guard lock(answer->mu);
          answer->result.emplace(std::move(result));
        }
        answer->done.notify_all();
        release();
      }).detach();
    } catch (const std::system_error& e) {
      release();
      return err(fmt::format("PortAudio's thread could not start: {}", e.what()));
    }
    std::unique_lock lock(answer->mu);
    if (!answer->done.wait_until(lock, deadline, [&] { return answer->result.has_value(); }))
      return err(no_answer_text());
    return std::move(*answer->result);
  }

 private:
  static std::string no_answer_text() {
    return fmt::format("PortAudio did not answer within {} ms", kPortAudioBound.count());
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    idle_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable idle_;
  bool busy_ = false;  // under mu_
};

BoundedCalls& bounded_calls() {
  static BoundedCalls* calls = new BoundedCalls();  // never destroyed: a call may outlive any owner
  return *calls;
}

// The process-wide PortAudio session. PortAudio's API is not thread-safe, so
// every call except the stream callback goes through `mu`.
struct Session {
  std::mutex mu;
  PaError init_error = paNoError;

  Session() {
    snd_lib_error_set_handler(silent_alsa_handler);
    silence_jack();
    init_error = Pa_Initialize();
  }
};

Session& session() {
  static Session* s = new Session();  // never terminated: streams may outlive any owner
  return *s;
}

// A device as PortAudio described it when it was listed: asking its name or
// configuration later takes no lock a stuck call may hold.
class PaDevice final : public AudioDevice {
 public:
  // With the session's lock held.
  explicit PaDevice(PaDeviceIndex index) : index_(index) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
    if (info == nullptr) return;
    if (info->name != nullptr) name_ = info->name;
    InputConfig config;
    const double rate = info->defaultSampleRate;
    config.sample_rate =
        (std::isfinite(rate) && rate >= 1.0 && rate < 4.0e9) ? static_cast<std::uint32_t>(std::lround(rate)) : 0;
    config.channels = static_cast<std::uint16_t>(std::clamp(info->maxInputChannels, 0, 2));
    config.format = SampleFormat::F32;
    config_ = config;
  }
  PaDeviceIndex index() const { return index_; }

  Result<std::string> name() const override {
    if (!name_) return err(fmt::format("device {} is not available", index_));
    return *name_;
  }

  Result<InputConfig> default_input_config() const override {
    if (!config_) return err(fmt::format("device {} is not available", index_));
    return *config_;
  }

 private:
  PaDeviceIndex index_;
  std::optional<std::string> name_;
  std::optional<InputConfig> config_;
};

class PaInputStream final : public InputStream {
 public:
  PaInputStream(std::unique_ptr<InputCallbacks> callbacks, unsigned channels)
      : callbacks_(std::move(callbacks)), channels_(channels) {}

  ~PaInputStream() override {
    closing_.store(true);
    if (stream_ != nullptr) {
      std::lock_guard lock(session().mu);
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);  // no callback runs after this returns
    }
  }

  Status open(PaDeviceIndex device, const StreamConfig& config, PaSampleFormat format) {
    PaStreamParameters in{};
    in.device = device;
    in.channelCount = static_cast<int>(config.channels);
    in.sampleFormat = format;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    in.suggestedLatency = info != nullptr ? info->defaultHighInputLatency : 0.1;
    in.hostApiSpecificStreamInfo = nullptr;
    PaError e = Pa_OpenStream(&stream_, &in, nullptr, static_cast<double>(config.sample_rate),
                              paFramesPerBufferUnspecified, paNoFlag, &PaInputStream::on_audio, this);
    if (e != paNoError) {
      stream_ = nullptr;
      return err(pa_error_text(e));
    }
    Pa_SetStreamFinishedCallback(stream_, &PaInputStream::on_finished);
    return {};
  }

  Status play() override {
    return bounded_calls().run([stream = stream_]() -> Status {
      std::lock_guard lock(session().mu);
      PaError e = Pa_StartStream(stream);
      if (e != paNoError) return err(pa_error_text(e));
      return {};
    });
  }

 private:
  static int on_audio(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    self->callbacks_->on_data(input, input != nullptr ? frames * self->channels_ : 0);
    return paContinue;
  }

  // Called when the stream ends; unless we are closing it, the device stopped
  // delivering (for example, it went away).
  static void on_finished(void* user) {
    auto* self = static_cast<PaInputStream*>(user);
    if (!self->closing_.load()) self->callbacks_->on_error("the input stream ended unexpectedly");
  }

  std::unique_ptr<InputCallbacks> callbacks_;
  unsigned channels_;
  PaStream* stream_ = nullptr;
  std::atomic<bool> closing_{false};
};

class PortAudioInputService final : public AudioInputService {
 public:
  Result<AudioDevicePtr> default_input_device() override {
    return bounded_calls().run([]() -> Result<AudioDevicePtr> {
      Session& s = session();
      std::lock_guard lock(s.mu);
      if (s.init_error != paNoError) return err(pa_error_text(s.init_error));
      PaDeviceIndex index = Pa_GetDefaultInputDevice();
      if (index == paNoDevice) return AudioDevicePtr{};
      return AudioDevicePtr(std::make_shared<PaDevice>(index));
    });
  }

  Result<std::vector<AudioDevicePtr>> input_devices() override {
    return bounded_calls().run([]() -> Result<std::vector<AudioDevicePtr>> {
      Session& s = session();
      std::lock_guard lock(s.mu);
      if (s.init_error != paNoError) return err(pa_error_text(s.init_error));
      PaDeviceIndex count = Pa_GetDeviceCount();
      if (count < 0) return err(pa_error_text(count));
      std::vector<AudioDevicePtr> out;
      for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info != nullptr && info->maxInputChannels > 0) out.push_back(std::make_shared<PaDevice>(i));
      }
      return out;
    });
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                          SampleFormat format,
                                                          std::unique_ptr<InputCallbacks> callbacks) override {
    const auto* pa_device = dynamic_cast<const PaDevice*>(&device);
    if (pa_device == nullptr) return err("not a PortAudio device");
    PaSampleFormat pa_format;
    switch (format) {
      case SampleFormat::I16: pa_format = paInt16; break;
      case SampleFormat::F32: pa_format = paFloat32; break;
      default: return err(fmt::format("sample format {} is not offered by PortAudio", sample_format_name(format)));
    }
    // The call owns the callbacks: it may outlive this one when it overruns the bound.
    return bounded_calls().run([callbacks = std::move(callbacks), index = pa_device->index(), config,
                                pa_format]() mutable -> Result<std::unique_ptr<InputStream>> {
      auto stream = std::make_unique<PaInputStream>(std::move(callbacks), config.channels);
      Session& s = session();
      std::lock_guard lock(s.mu);
      if (s.init_error != paNoError) return err(pa_error_text(s.init_error));
      if (auto done = stream->open(index, config, pa_format); !done) return err(done.error());
      return std::unique_ptr<InputStream>(std::move(stream));
    });
  }
};

}  // namespace

std::shared_ptr<AudioInputService> make_portaudio_input_service() { return std::make_shared<PortAudioInputService>(); }

}  // namespace zemti
