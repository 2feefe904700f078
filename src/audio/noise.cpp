#include "audio/noise.hpp"

#include <rnnoise.h>

#include <algorithm>

namespace zemti {
namespace {
constexpr float kScale = 32768.0f;
}

void NoiseSuppressor::Deleter::operator()(DenoiseState* s) const { rnnoise_destroy(s); }

NoiseSuppressor::NoiseSuppressor(bool enabled) : enabled_(enabled) {
  carried_.reserve(kDenoiseFrame);
  state_.reset(rnnoise_create(nullptr));
  scaled_in_.resize(kDenoiseFrame);
  scaled_out_.resize(kDenoiseFrame);
}

void NoiseSuppressor::process_frame(float* frame) {
  if (!state_) return;
  for (std::size_t i = 0; i < kDenoiseFrame; ++i) scaled_in_[i] = frame[i] * kScale;
  rnnoise_process_frame(state_.get(), scaled_out_.data(), scaled_in_.data());
  for (std::size_t i = 0; i < kDenoiseFrame; ++i)
    frame[i] = std::clamp(scaled_out_[i] * (1.0f / kScale), -1.0f, 1.0f);
}

std::vector<float> suppress_noise(NoiseSuppressor& s, std::span<const float> input) {
  if (!s.enabled_) return std::vector<float>(input.begin(), input.end());
  std::vector<float> joined;
  joined.reserve(s.carried_.size() + input.size());
  joined.insert(joined.end(), s.carried_.begin(), s.carried_.end());
  joined.insert(joined.end(), input.begin(), input.end());
  const std::size_t whole = joined.size() / kDenoiseFrame * kDenoiseFrame;
  for (std::size_t off = 0; off < whole; off += kDenoiseFrame) s.process_frame(joined.data() + off);
  s.carried_.assign(joined.begin() + static_cast<std::ptrdiff_t>(whole), joined.end());
  joined.resize(whole);
  return joined;
}

std::vector<float> flush_noise(NoiseSuppressor& s) {
  if (!s.enabled_ || s.carried_.empty()) return {};
  const std::size_t k = s.carried_.size();
  std::vector<float> frame(kDenoiseFrame, 0.0f);
  std::copy(s.carried_.begin(), s.carried_.end(), frame.begin());
  s.carried_.clear();
  s.process_frame(frame.data());
  frame.resize(k);
  return frame;
}

}  // namespace zemti
