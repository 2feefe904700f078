#pragma once
// RNNoise noise suppression on the 16,000 Hz signal, in frames of 480 samples
// on the 16-bit scale; samples short of a whole frame are carried to the next call.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

typedef struct DenoiseState DenoiseState;

namespace zemti {

inline constexpr std::size_t kDenoiseFrame = 480;

class NoiseSuppressor {
 public:
  explicit NoiseSuppressor(bool enabled);

  bool enabled() const { return enabled_; }
  const std::vector<float>& carried() const { return carried_; }

  // Denoises one frame in place (480 samples in [-1, 1]); the output is clamped.
  void process_frame(float* frame);

  // The denoised samples that are ready, valid until the next call: a multiple
  // of 480 when enabled, the input itself when disabled.
  std::span<const float> run(std::span<const float> input);

 private:
  friend std::vector<float> flush_noise(NoiseSuppressor&);
  struct Deleter {
    void operator()(DenoiseState* s) const;
  };
  std::vector<float> carried_;
  std::unique_ptr<DenoiseState, Deleter> state_;
  bool enabled_;
  std::vector<float> out_;
};

// A copy of `run`'s output.
std::vector<float> suppress_noise(NoiseSuppressor& suppressor, std::span<const float> input);

// The carried remainder (k samples) zero-padded to one frame, denoised, and
// cut back to k samples. Empty when nothing is carried.
std::vector<float> flush_noise(NoiseSuppressor& suppressor);

}  // namespace zemti
