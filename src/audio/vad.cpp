/*
 * Finds the first and last 480-sample frames whose RMS reaches the threshold. It keeps them with a
 * margin of frames on each side and reports how many milliseconds were cut from each end. A
 * recording shorter than one frame is either kept whole or dropped whole, on its overall RMS.
 */
#include "audio/vad.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace zemti {
namespace {

constexpr std::size_t kFrame = 480;
constexpr float kVoicedRms = 0.002f;
constexpr std::size_t kFramesBefore = 4;
constexpr std::size_t kFramesAfter = 14;
constexpr std::size_t kSamplesPerMs = 16;

// Both callers pass non-empty spans, so the division never has a zero count.
float rms(std::span<const float> s) {
  float sum = 0.0f;
  for (float x : s) sum += x * x;
  return std::sqrt(sum / static_cast<float>(s.size()));
}

}  // namespace

TrimResult trim_silence(std::span<const float> samples) {
  TrimResult out;
  const std::size_t n = samples.size();
  if (n == 0) return out;
  if (n < kFrame) {
    // NaN is not below the threshold: such a recording is kept whole.
    if (!(rms(samples) < kVoicedRms)) {
      out.samples.assign(samples.begin(), samples.end());
      out.is_all_silence = false;
    }
    return out;
  }
  const std::size_t frames = n / kFrame;
  // `first == frames` marks that no voiced frame has been found yet.
  std::size_t first = frames, last = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    if (rms(samples.subspan(i * kFrame, kFrame)) >= kVoicedRms) {
      if (first == frames) first = i;
      last = i;
    }
  }
  // With no voiced frame, the result is empty and is marked all silence.
  if (first == frames) return out;
  const std::size_t start = (first >= kFramesBefore ? first - kFramesBefore : 0) * kFrame;
  // Example: first frame 2, last frame 10 and 30 frames give start 0 and end 25 × 480 = 12000.
  // With n = 14500, trailing_ms is (14500 − 12000) / 16 = 156.
  const std::size_t end = std::min(last + kFramesAfter + 1, frames) * kFrame;
  out.samples.assign(samples.begin() + static_cast<std::ptrdiff_t>(start),
                     samples.begin() + static_cast<std::ptrdiff_t>(end));
  out.leading_ms = static_cast<std::uint32_t>(start / kSamplesPerMs);
  out.trailing_ms = static_cast<std::uint32_t>((n - end) / kSamplesPerMs);
  out.is_all_silence = false;
  return out;
}

}  // namespace zemti
