#pragma once
// The input stream of a recording and its callbacks: each buffer the audio
// service delivers becomes one chunk of 32-bit floats on the chunk channel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/chunk_channel.hpp"
#include "audio/input_service.hpp"
#include "common/result.hpp"

namespace zemti {

// Sample converters: I16 x -> x / 32768, U16 x -> (x - 32768) / 32768.
void convert_i16(const std::int16_t* in, std::size_t count, float* out) noexcept;
void convert_u16(const std::uint16_t* in, std::size_t count, float* out) noexcept;
void convert_f32(const float* in, std::size_t count, float* out) noexcept;

// Data callbacks: convert one buffer into a chunk and send it without waiting.
// A chunk that does not fit, or finds the receiver gone, is dropped silently.
void on_input_data_i16(ChunkSender& sender, const std::int16_t* data, std::size_t count) noexcept;
void on_input_data_u16(ChunkSender& sender, const std::uint16_t* data, std::size_t count) noexcept;
void on_input_data_f32(ChunkSender& sender, const float* data, std::size_t count) noexcept;

// Error callback: logs the description.
void on_stream_error(const std::string& error) noexcept;

struct CaptureStream {
  std::unique_ptr<InputStream> stream;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// Builds and starts a stream on the device's default input configuration; the
// sender moves into the stream's data callback. A stream error is logged and
// handed to `on_lost`, when given.
Result<CaptureStream> start_capture(AudioInputService& service, const AudioDevice& device, ChunkSender sender,
                                    StreamLost on_lost = {});

}  // namespace zemti
