#pragma once
// A scriptable stand-in for the whisper.cpp library behind the engine's seam.
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transcription/whisper_seam.hpp"

namespace zemti::testing {

class FakeWhisper final : public WhisperApi {
 public:
  // Script
  bool fail_load = false;
  std::optional<std::string> bad_model;  // what the structural check reports
  bool fail_state = false;
  int return_code = 0;
  std::vector<std::optional<std::string>> segments{std::string(" Hello world.")};
  std::function<void()> during_inference;

  // Record
  int loads = 0, context_frees = 0, states = 0, state_frees = 0, inferences = 0;
  std::vector<std::string> load_paths;
  WhisperContextOptions context_options;
  WhisperInferenceOptions inference_options;
  std::vector<float> samples_seen;

  Status check_model(const char*) override {
    if (bad_model) return err(*bad_model);
    return {};
  }
  WhisperContextHandle* init_from_file_no_state(const char* path, const WhisperContextOptions& o) override {
    std::lock_guard lock(mu_);
    load_paths.emplace_back(path);
    context_options = o;
    if (fail_load) return nullptr;
    ++loads;
    return reinterpret_cast<WhisperContextHandle*>(&token_);
  }
  WhisperStateHandle* init_state(WhisperContextHandle*) override {
    std::lock_guard lock(mu_);
    if (fail_state) return nullptr;
    ++states;
    return reinterpret_cast<WhisperStateHandle*>(&token_);
  }
  int full_with_state(WhisperContextHandle*, WhisperStateHandle*, const WhisperInferenceOptions& o,
                      const float* samples, int n) override {
    {
      std::lock_guard lock(mu_);
      ++inferences;
      inference_options = o;
      samples_seen.assign(samples, samples + n);
    }
    if (during_inference) during_inference();
    return return_code;
  }
  int n_segments(WhisperStateHandle*) override { return static_cast<int>(segments.size()); }
  const char* segment_text(WhisperStateHandle*, int i) override {
    const auto& s = segments.at(static_cast<std::size_t>(i));
    return s ? s->c_str() : nullptr;
  }
  void free_state(WhisperStateHandle*) override {
    std::lock_guard lock(mu_);
    ++state_frees;
  }
  void free_context(WhisperContextHandle*) override {
    std::lock_guard lock(mu_);
    ++context_frees;
  }

 private:
  std::mutex mu_;
  int token_ = 0;
};

}  // namespace zemti::testing
