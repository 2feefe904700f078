#pragma once
// Resampling of one recording to 16,000 Hz mono: each call takes exactly one
// block of 1024 input frames, mixes it down and runs a band-limited sinc
// resampler (libsamplerate) over it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

typedef struct SRC_STATE_tag SRC_STATE;

namespace zemti {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kBlockFrames = 1024;

class MonoResampler {
 public:
  // "Failed to create resampler: {}" when the rate or channel count is unusable
  // or the resampler cannot be built.
  static Result<MonoResampler> create(std::uint32_t sample_rate, std::uint16_t channels);

  // Interleaved input; the mono block is zero-padded or cut to 1024 frames.
  // Returns this call's output or "Resampling error: {}".
  Result<std::vector<float>> process(std::span<const float> interleaved);

  std::size_t block_frames() const { return block_frames_; }
  std::size_t channels() const { return channels_; }
  double ratio() const { return ratio_; }

 private:
  struct Deleter {
    void operator()(SRC_STATE* s) const;
  };
  MonoResampler(SRC_STATE* state, std::size_t channels, double ratio);

  std::unique_ptr<SRC_STATE, Deleter> resampler_;
  std::size_t block_frames_ = kBlockFrames;
  std::size_t channels_ = 1;
  double ratio_ = 1.0;
  std::vector<float> mono_;
  std::vector<float> out_;
};

// Mean of each frame's channel samples; one channel passes through unchanged.
void downmix(std::span<const float> interleaved, std::size_t channels, std::vector<float>& mono);

}  // namespace zemti
