/*
 * Cuts a stream of samples into 480-sample frames for RNNoise and carries any remainder between
 * calls of `run`; `flush_noise` finishes the remainder at the end. `run` returns a span into
 * `out_`, so each call invalidates the previous result, and `suppress_noise` copies it out.
 * `process_frame` scales each frame up to the 16-bit range, denoises it in place, then scales it
 * back and clamps it.
 */
#include "audio/noise.hpp"

#include <rnnoise.h>

#include <algorithm>

namespace zemti {
namespace {
// Float samples in [-1, 1] are multiplied by this to reach the 16-bit scale, and divided by it
// again afterwards.
constexpr float kScale = 32768.0f;
}

void NoiseSuppressor::Deleter::operator()(DenoiseState* s) const { rnnoise_destroy(s); }

NoiseSuppressor::NoiseSuppressor(bool enabled) : enabled_(enabled) {
  carried_.reserve(kDenoiseFrame);
  state_.reset(rnnoise_create(nullptr));
  out_.reserve(4 * kDenoiseFrame);
}

void NoiseSuppressor::process_frame(float* frame) {
  // If the state could not be created, frames pass through unchanged.
  if (!state_) return;
  for (std::size_t i = 0; i < kDenoiseFrame; ++i) frame[i] *= kScale;
  // The suppressor reads the whole frame before it writes its output.
  rnnoise_process_frame(state_.get(), frame, frame);
  for (std::size_t i = 0; i < kDenoiseFrame; ++i) frame[i] = std::clamp(frame[i] * (1.0f / kScale), -1.0f, 1.0f);
}

std::span<const float> NoiseSuppressor::run(std::span<const float> input) {
  // When disabled, nothing is buffered or carried, and the span returned is the caller's own
  // input.
  if (!enabled_) return input;
  out_.clear();
  std::size_t used = 0;
  if (!carried_.empty()) {
    // Complete the carried frame first.
    used = std::min(kDenoiseFrame - carried_.size(), input.size());
    carried_.insert(carried_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(used));
    // Example: with 300 samples carried and 100 in the input, `used` is 100 and 400 are carried.
    // That is still short of 480, so the call returns nothing and keeps all 400.
    if (carried_.size() < kDenoiseFrame) return {};
    out_.assign(carried_.begin(), carried_.end());
    carried_.clear();
  }
  const auto rest = input.subspan(used);
  // Rounds down to whole frames. For example, a rest of 1000 gives 960, and the other 40 are
  // carried.
  const std::size_t whole = rest.size() / kDenoiseFrame * kDenoiseFrame;
  out_.insert(out_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(whole));
  for (std::size_t off = 0; off < out_.size(); off += kDenoiseFrame) process_frame(out_.data() + off);
  carried_.assign(rest.begin() + static_cast<std::ptrdiff_t>(whole), rest.end());
  return out_;
}

std::vector<float> suppress_noise(NoiseSuppressor& s, std::span<const float> input) {
  const auto out = s.run(input);
  return std::vector<float>(out.begin(), out.end());
}

std::vector<float> flush_noise(NoiseSuppressor& s) {
  if (!s.enabled_ || s.carried_.empty()) return {};
  const std::size_t k = s.carried_.size();
  std::vector<float> frame(kDenoiseFrame, 0.0f);
  std::copy(s.carried_.begin(), s.carried_.end(), frame.begin());
  s.carried_.clear();
  s.process_frame(frame.data());
  // Cutting back to k drops the zero padding, so flushing adds no length.
  frame.resize(k);
  return frame;
}

}  // namespace zemti
