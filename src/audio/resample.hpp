#pragma once
// Resampling of one recording to 16,000 Hz mono: each call takes exactly one
// block of 1024 input frames, mixes it down and runs it through libsoxr at high
// quality (20-bit, linear phase, flat to 0.95 of the narrower band). Input that
// is already at 16,000 Hz passes through unchanged. The filter holds back the
// newest output until `drain` ends the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.hpp"

typedef struct soxr* soxr_t;

namespace zemti {

inline constexpr std::uint32_t kTargetSampleRate = 16000;
inline constexpr std::size_t kBlockFrames = 1024;
// The edge of the band kept flat, relative to the Nyquist frequency of the
// lower of the two rates.
inline constexpr double kPassbandEnd = 0.95;

class MonoResampler {
 public:
  // "Failed to create resampler: {}" when the rate or channel count is unusable
  // or the resampler cannot be built.
  static Result<MonoResampler> create(std::uint32_t sample_rate, std::uint16_t channels);

  // Interleaved input; the mono block is zero-padded or cut to 1024 frames.
  // Returns this call's output (valid until the next call) or "Resampling
  // error: {}".
  Result<std::span<const float>> process(std::span<const float> interleaved);

  // Ends the input and returns the output the filter still held back (valid
  // until the next call). Nothing may be processed after it.
  Result<std::span<const float>> drain();

  std::size_t block_frames() const { return block_frames_; }
  std::size_t channels() const { return channels_; }
  double ratio() const { return ratio_; }
  // True at 16,000 Hz: the block is only mixed down.
  bool passes_through() const { return !soxr_; }

 private:
  struct Deleter {
    void operator()(soxr_t s) const;
  };
  MonoResampler(soxr_t state, std::size_t channels, double ratio);
  Result<std::span<const float>> run(const float* in, std::size_t frames);

  std::unique_ptr<struct soxr, Deleter> soxr_;
  std::size_t block_frames_ = kBlockFrames;
  std::size_t channels_ = 1;
  double ratio_ = 1.0;
  std::vector<float> mono_;
  std::vector<float> out_;
};

// Mean of each frame's channel samples; one channel passes through unchanged.
void downmix(std::span<const float> interleaved, std::size_t channels, std::vector<float>& mono);

}  // namespace zemti
