/*
 * Turns each buffer the audio service delivers into float chunks on the chunk channel.
 * start_capture reads the device's default input configuration, refuses one without channels or
 * rate, picks the FormatCallbacks instantiation for the sample format, then builds and plays the
 * stream. The callbacks object owns the ChunkSender, so the sender lives as long as the stream
 * keeps its callbacks. Each on_data converts straight into the ring's blocks through the format's
 * converter.
 */
#include "audio/capture.hpp"

#include <algorithm>

#include "common/log.hpp"
#include "common/net_limits.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::audio::capture";

template <class T, void (*Convert)(const T*, std::size_t, float*) noexcept>
void fill_converted(const void* source, std::size_t offset, std::size_t count, float* out) noexcept {
  // offset counts samples of T, not bytes: when try_send splits 10000 samples into blocks of 8192,
  // the second piece starts 8192 elements into the source and converts 1808.
  Convert(static_cast<const T*>(source) + offset, count, out);
}

// Converts straight into the channel's preallocated blocks: no allocation and
// no lock on the audio thread. A buffer that does not fit is dropped.
template <class T, void (*Convert)(const T*, std::size_t, float*) noexcept>
void send_converted(ChunkSender& sender, const T* data, std::size_t count) noexcept {
  // A null buffer is sent as zero samples, which try_send still queues as one empty chunk.
  sender.try_send(data, data != nullptr ? count : 0, fill_converted<T, Convert>);
}

template <class T, void (*OnData)(ChunkSender&, const T*, std::size_t) noexcept>
class FormatCallbacks final : public InputCallbacks {
 public:
  FormatCallbacks(ChunkSender sender, StreamLost on_lost) : sender_(std::move(sender)), on_lost_(std::move(on_lost)) {}
  void on_data(const void* samples, std::size_t count) noexcept override {
    OnData(sender_, static_cast<const T*>(samples), samples ? count : 0);
  }
  void on_error(const std::string& description) noexcept override {
    on_stream_error(description);
    // The callbacks are noexcept, so an exception from on_lost would end the process; it is
    // swallowed after the error has already been logged.
    if (!on_lost_) return;
    try {
      on_lost_(description);
    } catch (...) {
    }
  }

 private:
  ChunkSender sender_;
  StreamLost on_lost_;
};

}  // namespace

void convert_i16(const std::int16_t* in, std::size_t count, float* out) noexcept {
  // Example: -32768 gives -1.0 and 32767 gives about 0.99997.
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(in[i]) / 32768.0f;
}

void convert_u16(const std::uint16_t* in, std::size_t count, float* out) noexcept {
  // Example: 0 gives -1.0, 32768 gives 0.0 and 65535 gives about 0.99997.
  for (std::size_t i = 0; i < count; ++i) out[i] = (static_cast<float>(in[i]) - 32768.0f) / 32768.0f;
}

void convert_f32(const float* in, std::size_t count, float* out) noexcept { std::copy(in, in + count, out); }

void on_input_data_i16(ChunkSender& sender, const std::int16_t* data, std::size_t count) noexcept {
  send_converted<std::int16_t, convert_i16>(sender, data, count);
}
void on_input_data_u16(ChunkSender& sender, const std::uint16_t* data, std::size_t count) noexcept {
  send_converted<std::uint16_t, convert_u16>(sender, data, count);
}
void on_input_data_f32(ChunkSender& sender, const float* data, std::size_t count) noexcept {
  send_converted<float, convert_f32>(sender, data, count);
}

void on_stream_error(const std::string& error) noexcept {
  // Formatting or logging may throw, and nothing may escape a noexcept audio callback.
  try {
    ZLOG_ERROR(kTarget, "Audio stream error: {}", error);
  } catch (...) {
  }
}

Result<CaptureStream> start_capture(AudioInputService& service, const AudioDevice& device, ChunkSender sender,
                                    StreamLost on_lost) {
  {
    auto name = device.name();
    ZLOG_INFO(kTarget, "Using input device: {}", name ? quote_input(*name) : std::string("<unknown>"));
  }
  auto config = device.default_input_config();
  if (!config) return err("Failed to get default input config: " + config.error());
  ZLOG_INFO(kTarget, "Input format: {} Hz, {} channels, {}", config->sample_rate, config->channels,
            sample_format_name(config->format));
  // A configuration without channels or without a rate cannot carry audio, and
  // the worker divides by both.
  if (config->channels == 0) return err("Failed to get default input config: the device reports 0 channels");
  if (config->sample_rate == 0)
    return err("Failed to get default input config: the device reports a sample rate of 0 Hz");

  StreamConfig stream_config{config->channels, config->sample_rate};
  std::unique_ptr<InputCallbacks> callbacks;
  switch (config->format) {
    case SampleFormat::I16:
      callbacks =
          std::make_unique<FormatCallbacks<std::int16_t, on_input_data_i16>>(std::move(sender), std::move(on_lost));
      break;
    case SampleFormat::U16:
      callbacks =
          std::make_unique<FormatCallbacks<std::uint16_t, on_input_data_u16>>(std::move(sender), std::move(on_lost));
      break;
    case SampleFormat::F32:
      callbacks = std::make_unique<FormatCallbacks<float, on_input_data_f32>>(std::move(sender), std::move(on_lost));
      break;
    // The other formats, such as I32 or F64, are refused before any stream is built; the unmoved
    // sender is released when this function returns.
    default: return err(fmt::format("Unsupported sample format: {}", sample_format_name(config->format)));
  }
  auto stream = service.build_input_stream(device, stream_config, config->format, std::move(callbacks));
  if (!stream) return err("Failed to build input stream: " + stream.error());
  if (auto played = (*stream)->play(); !played) {
    // Releasing the stream releases its callbacks and with them the sender, whose release token
    // lets the receiver answer Disconnected instead of waiting.
    stream->reset();
    return err("Failed to start stream: " + played.error());
  }
  return CaptureStream{std::move(*stream), config->sample_rate, config->channels};
}

}  // namespace zemti
