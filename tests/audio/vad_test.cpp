// Silence trim: frames of 480 samples, voiced at RMS >= 0.002, 4 frames kept
// before the voiced part and 14 after.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio/vad.hpp"

namespace zemti {
namespace {

// `frames` frames of silence; the listed frames hold a constant `level`; `tail` extra samples.
std::vector<float> frames_with(std::size_t frames, std::vector<std::size_t> voiced, float level = 0.1f,
                               std::size_t tail = 0) {
  // Every sample starts at zero; a tail shorter than a frame is appended after the whole frames.
  std::vector<float> s(frames * 480 + tail, 0.0f);
  // Frame f covers samples [f*480, (f+1)*480).
  for (std::size_t f : voiced) std::fill(s.begin() + f * 480, s.begin() + (f + 1) * 480, level);
  return s;
}

TEST(TrimSilence, Cases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::vector<float> in;
    std::size_t kept_from, kept_to;  // the kept range of the input
    std::uint32_t leading, trailing;
    bool silence;
  };
  // Trace of "only frame 5 of 10": keep from frame 5-4=1 (sample 480) to frame min(5+14+1, 10)=10
  // (sample 4800), so one dropped frame of 480 samples is 30 ms at 16 kHz. In "voiced early",
  // frames 2–3 keep frames 0 to 18 and drop 2 frames, which is 60 ms. The 100-sample tail is cut
  // and reported as 6 ms.
  const std::vector<Case> cases = {
      {"empty", {}, 0, 0, 0, 0, true},
      {"short and quiet", std::vector<float>(479, 0.001f), 0, 0, 0, 0, true},
      {"short and loud", std::vector<float>(479, 0.5f), 0, 479, 0, 0, false},
      {"short and not a number", std::vector<float>(10, nan), 0, 10, 0, 0, false},
      {"only frame 5 of 10", frames_with(10, {5}), 480, 4800, 30, 0, false},
      {"frames 0 and 2 of 3 and a tail", frames_with(3, {0, 2}, 0.1f, 100), 0, 1440, 0, 6, false},
      {"voiced early in 20 frames", frames_with(20, {2, 3}), 0, 18 * 480, 0, 60, false},
      {"exactly the threshold", frames_with(10, {9}, 0.002f), 5 * 480, 4800, 150, 0, false},
      {"just under the threshold", frames_with(10, {9}, 0.00199f), 0, 0, 0, 0, true},
      {"a frame that is not a number", frames_with(2, {1}, nan), 0, 0, 0, 0, true},
      {"all silent frames", frames_with(4, {}), 0, 0, 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case checks the flag, both trimmed durations and the exact kept samples.
    const TrimResult r = trim_silence(c.in);
    EXPECT_EQ(r.is_all_silence, c.silence);
    EXPECT_EQ(r.leading_ms, c.leading);
    EXPECT_EQ(r.trailing_ms, c.trailing);
    ASSERT_EQ(r.samples.size(), c.kept_to - c.kept_from);
    for (std::size_t i = 0; i < r.samples.size(); ++i) {
      const float want = c.in[c.kept_from + i];
      // NaN never compares equal to itself, so those positions are checked with isnan.
      if (std::isnan(want)) ASSERT_TRUE(std::isnan(r.samples[i]));
      else ASSERT_EQ(r.samples[i], want) << i;
    }
  }
}

}  // namespace
}  // namespace zemti
