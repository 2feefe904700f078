#pragma once
// Silence trim of a 16,000 Hz mono recording, on frames of 480 samples (30 ms).
#include <cstdint>
#include <span>
#include <vector>

namespace zemti {

struct TrimResult {
  std::vector<float> samples;
  std::uint32_t leading_ms = 0;
  std::uint32_t trailing_ms = 0;
  bool is_all_silence = true;
};

// Keeps the voiced part (frames with RMS >= 0.002) with 4 frames before the
// first voiced frame and 14 after the last; a tail shorter than a frame is dropped.
TrimResult trim_silence(std::span<const float> samples);

}  // namespace zemti
