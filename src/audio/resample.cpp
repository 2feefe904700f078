#include "audio/resample.hpp"

#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace zemti {
namespace {
// Band-limited sinc converter keeping 90% of the output band (7.2 kHz of the
// 8 kHz speech band). The library's best converter (97%) is about four times
// slower and would make resampling most of the worker's cost.
constexpr int kConverter = SRC_SINC_MEDIUM_QUALITY;
}  // namespace

void MonoResampler::Deleter::operator()(SRC_STATE* s) const { src_delete(s); }

MonoResampler::MonoResampler(SRC_STATE* state, std::size_t channels, double ratio)
    : resampler_(state), channels_(channels), ratio_(ratio) {
  mono_.reserve(block_frames_);
  out_.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(block_frames_) * ratio)) + 64);
}

Result<MonoResampler> MonoResampler::create(std::uint32_t sample_rate, std::uint16_t channels) {
  if (sample_rate == 0) return err("Failed to create resampler: sample rate is 0 Hz");
  if (channels == 0) return err("Failed to create resampler: channel count is 0");
  const double ratio = static_cast<double>(kTargetSampleRate) / static_cast<double>(sample_rate);
  if (src_is_valid_ratio(ratio) == 0)
    return err("Failed to create resampler: ratio " + std::to_string(ratio) + " is out of range");
  int error = 0;
  SRC_STATE* state = src_new(kConverter, 1, &error);
  if (state == nullptr) return err(std::string("Failed to create resampler: ") + src_strerror(error));
  return MonoResampler(state, channels, ratio);
}

void downmix(std::span<const float> interleaved, std::size_t channels, std::vector<float>& mono) {
  mono.clear();
  if (channels <= 1) {
    mono.assign(interleaved.begin(), interleaved.end());
    return;
  }
  const std::size_t frames = interleaved.size() / channels;
  const float n = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += interleaved[f * channels + c];
    mono.push_back(sum / n);
  }
}

Result<std::vector<float>> MonoResampler::process(std::span<const float> interleaved) {
  downmix(interleaved, channels_, mono_);
  mono_.resize(block_frames_, 0.0f);

  std::vector<float> output;
  output.reserve(out_.size());
  SRC_DATA data{};
  data.data_in = mono_.data();
  data.input_frames = static_cast<long>(mono_.size());
  data.src_ratio = ratio_;
  data.end_of_input = 0;
  // The converter may stop early when the output buffer fills; feed it until
  // the whole block is consumed.
  while (true) {
    data.data_out = out_.data();
    data.output_frames = static_cast<long>(out_.size());
    if (int error = src_process(resampler_.get(), &data); error != 0)
      return err(std::string("Resampling error: ") + src_strerror(error));
    output.insert(output.end(), out_.begin(), out_.begin() + data.output_frames_gen);
    data.data_in += data.input_frames_used;
    data.input_frames -= data.input_frames_used;
    if (data.input_frames <= 0) break;
    if (data.input_frames_used == 0 && data.output_frames_gen == 0)
      return err("Resampling error: the converter made no progress");
  }
  return output;
}

}  // namespace zemti
