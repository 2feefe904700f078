#pragma once
// The thin seam in front of the whisper.cpp C API: one method per library
// function the local engine calls, with our own parameter records. The real
// adapter maps them one to one; tests put a fake in its place.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace zemti {

// Opaque handles of the library's context and per-inference state.
struct WhisperContextHandle;
struct WhisperStateHandle;

// The context parameters the engine sets (every other field stays zero).
struct WhisperContextOptions {
  bool use_gpu = true;
  std::optional<bool> flash_attn;  // nothing: the library's default
  int gpu_device = 0;
  bool dtw_token_timestamps = false;
  bool dtw_aheads_none = true;  // alignment heads preset: none, no custom heads
  int dtw_n_top = -1;
  std::size_t dtw_mem_size = 134217728;
};

// The inference parameters the engine changes from the greedy defaults.
struct WhisperInferenceOptions {
  int greedy_best_of = 0;
  int n_threads = 4;
  bool translate = false;
  bool no_context = true;
  bool single_segment = true;
  bool print_special = false;
  bool print_progress = false;
  bool print_realtime = false;
  bool print_timestamps = false;
  std::string language = "en";
  bool suppress_blank = true;
  bool suppress_non_speech_tokens = true;
  float temperature = 0.0f;
  float temperature_inc = 0.0f;
  float no_speech_thold = 0.0f;
};

class WhisperApi {
 public:
  virtual ~WhisperApi() = default;
  // Checks the file's structure before init_from_file_no_state reads it (the
  // library aborts or crashes on many corrupt files); the error names the fault.
  virtual Status check_model(const char* path) = 0;
  // whisper_init_from_file_with_params_no_state; null on failure.
  virtual WhisperContextHandle* init_from_file_no_state(const char* path, const WhisperContextOptions& options) = 0;
  // whisper_init_state; null on failure.
  virtual WhisperStateHandle* init_state(WhisperContextHandle* ctx) = 0;
  // whisper_full_default_params(greedy) with `options` applied, then
  // whisper_full_with_state; 0 on success.
  virtual int full_with_state(WhisperContextHandle* ctx, WhisperStateHandle* state,
                              const WhisperInferenceOptions& options, const float* samples, int n_samples) = 0;
  virtual int n_segments(WhisperStateHandle* state) = 0;
  // whisper_full_get_segment_text_from_state; may be null.
  virtual const char* segment_text(WhisperStateHandle* state, int i) = 0;
  virtual void free_state(WhisperStateHandle* state) = 0;
  virtual void free_context(WhisperContextHandle* ctx) = 0;
};

// The whisper.cpp library this build links. Its log lines go to our logger at
// debug level.
std::shared_ptr<WhisperApi> linked_whisper_api();

// What local transcription says when it was given no library.
inline constexpr const char* kNoWhisperText =
    "this build has no whisper.cpp library (local transcription needs a build linked against whisper.cpp)";

}  // namespace zemti
