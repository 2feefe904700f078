#include "audio/resample.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace zemti {

void MonoResampler::Deleter::operator()(soxr_t s) const { soxr_delete(s); }

MonoResampler::MonoResampler(soxr_t state, std::size_t channels, double ratio)
    : soxr_(state), channels_(channels), ratio_(ratio) {
  mono_.reserve(block_frames_);
  // One call gives about block × ratio frames; the filter releases what it
  // held back in bursts, so leave room for a few blocks more.
  out_.resize(static_cast<std::size_t>(std::ceil(static_cast<double>(block_frames_) * std::max(ratio, 1.0))) * 4 +
              4096);
}

Result<MonoResampler> MonoResampler::create(std::uint32_t sample_rate, std::uint16_t channels) {
  if (sample_rate == 0) return err("Failed to create resampler: sample rate is 0 Hz");
  if (channels == 0) return err("Failed to create resampler: channel count is 0");
  const double ratio = static_cast<double>(kTargetSampleRate) / static_cast<double>(sample_rate);
  if (ratio > 256.0 || ratio < 1.0 / 256.0)
    return err("Failed to create resampler: ratio " + std::to_string(ratio) + " is out of range");
  // At 16,000 Hz a low-pass at 0.95 of the band would only take away the top
  // 400 Hz, which neither a listener nor the speech engine misses.
  if (sample_rate == kTargetSampleRate) return MonoResampler(nullptr, channels, 1.0);

  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
  quality.passband_end = kPassbandEnd;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  soxr_t state = soxr_create(static_cast<double>(sample_rate), static_cast<double>(kTargetSampleRate), 1, &error,
                             &io, &quality, &runtime);
  if (state == nullptr || error != nullptr) {
    if (state != nullptr) soxr_delete(state);
    return err(std::string("Failed to create resampler: ") + (error ? error : "unknown error"));
  }
  return MonoResampler(state, channels, ratio);
}

void downmix(std::span<const float> interleaved, std::size_t channels, std::vector<float>& mono) {
  mono.clear();
  if (channels <= 1) {
    mono.assign(interleaved.begin(), interleaved.end());
    return;
  }
  const std::size_t frames = interleaved.size() / channels;
  mono.resize(frames);
  const float n = static_cast<float>(channels);
  const float* in = interleaved.data();
  if (channels == 2) {
    for (std::size_t f = 0; f < frames; ++f) mono[f] = (in[2 * f] + in[2 * f + 1]) / n;
    return;
  }
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < channels; ++c) sum += in[f * channels + c];
    mono[f] = sum / n;
  }
}

Result<std::span<const float>> MonoResampler::run(const float* in, std::size_t frames) {
  // The filter may stop early when the output buffer fills: feed it until the
  // whole block is taken in (or, when draining, until nothing more comes out).
  std::size_t produced = 0;
  std::size_t taken = 0;
  while (true) {
    if (produced == out_.size()) out_.resize(out_.size() * 2);
    std::size_t used = 0;
    std::size_t done = 0;
    const soxr_error_t error = soxr_process(soxr_.get(), in ? in + taken : nullptr, in ? frames - taken : 0, &used,
                                            out_.data() + produced, out_.size() - produced, &done);
    if (error != nullptr) return err(std::string("Resampling error: ") + error);
    taken += used;
    produced += done;
    if (in == nullptr) {
      if (done == 0) break;
    } else if (taken == frames && (produced < out_.size() || done == 0)) {
      break;
    } else if (used == 0 && done == 0) {
      return err("Resampling error: the resampler made no progress");
    }
  }
  return std::span<const float>(out_.data(), produced);
}

Result<std::span<const float>> MonoResampler::process(std::span<const float> interleaved) {
  downmix(interleaved, channels_, mono_);
  mono_.resize(block_frames_, 0.0f);
  if (!soxr_) return std::span<const float>(mono_);
  return run(mono_.data(), mono_.size());
}

Result<std::span<const float>> MonoResampler::drain() {
  if (!soxr_) return std::span<const float>();
  return run(nullptr, 0);
}

}  // namespace zemti
