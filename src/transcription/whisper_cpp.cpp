// The seam's real adapter over whisper.h.
#include <whisper.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "transcription/model_check.hpp"
#include "transcription/whisper_seam.hpp"

namespace zemti {
namespace {

// The handle types are never defined. They only stand for the library's pointers, which these
// casts turn back into context and state pointers.
whisper_context* ctx_of(WhisperContextHandle* h) { return reinterpret_cast<whisper_context*>(h); }
whisper_state* state_of(WhisperStateHandle* h) { return reinterpret_cast<whisper_state*>(h); }

// The flag was renamed between releases; set whichever the header has.
template <class P>
void set_suppress_non_speech(P& p, bool value) {
  // Chosen at compile time by whether the field exists, so the code builds against headers with
  // either name.
  if constexpr (requires { p.suppress_nst; }) {
    p.suppress_nst = value;
  } else {
    p.suppress_non_speech_tokens = value;
  }
}

template <class P>
void set_flash_attn(P& p, std::optional<bool> value) {
  // Headers without the field ignore the option, and an empty option leaves the library's default
  // in place.
  if constexpr (requires { p.flash_attn; }) {
    if (value) p.flash_attn = *value;
  }
}

constexpr const char* kLibraryTarget = "zemti_lib::transcription::local";

// The library's log lines, at debug level. It writes a line in pieces (the
// continuation level), so each thread collects its pieces up to the line feed.
void log_to_ours(ggml_log_level, const char* text, void*) {
  // Kept per thread so that pieces from concurrent calls don't interleave. Text without a line
  // feed waits for a later call: "abc" then "def\n" logs one line, abcdef. Empty lines are
  // dropped.
  thread_local std::string line;
  if (!text) return;
  for (std::string_view rest(text); !rest.empty();) {
    auto nl = rest.find('\n');
    line.append(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    if (!line.empty()) ZLOG_DEBUG(kLibraryTarget, "whisper.cpp: {}", line);
    line.clear();
    rest.remove_prefix(nl + 1);
  }
}

class WhisperCppApi final : public WhisperApi {
 public:
  Status check_model(const char* path) override { return check_model_file(path); }

  WhisperContextHandle* init_from_file_no_state(const char* path, const WhisperContextOptions& o) override {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = o.use_gpu;
    set_flash_attn(cp, o.flash_attn);
    cp.gpu_device = o.gpu_device;
    cp.dtw_token_timestamps = o.dtw_token_timestamps;
    // No alignment-head preset, with an empty custom list.
    cp.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    cp.dtw_n_top = o.dtw_n_top;
    cp.dtw_aheads.n_heads = 0;
    cp.dtw_aheads.heads = nullptr;
    cp.dtw_mem_size = o.dtw_mem_size;
    // A null context from the library passes through unchanged as the failure value.
    return reinterpret_cast<WhisperContextHandle*>(whisper_init_from_file_with_params_no_state(path, cp));
  }

  WhisperStateHandle* init_state(WhisperContextHandle* ctx) override {
    return reinterpret_cast<WhisperStateHandle*>(whisper_init_state(ctx_of(ctx)));
  }

  int full_with_state(WhisperContextHandle* ctx, WhisperStateHandle* state, const WhisperInferenceOptions& o,
                      const float* samples, int n_samples) override {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = o.greedy_best_of;
    p.n_threads = o.n_threads;
    p.translate = o.translate;
    p.no_context = o.no_context;
    p.single_segment = o.single_segment;
    p.print_special = o.print_special;
    p.print_progress = o.print_progress;
    p.print_realtime = o.print_realtime;
    p.print_timestamps = o.print_timestamps;
    // p.language points into o.language, so o must outlive p. Here p lives only within this call.
    p.language = o.language.c_str();
    p.suppress_blank = o.suppress_blank;
    set_suppress_non_speech(p, o.suppress_non_speech_tokens);
    p.temperature = o.temperature;
    p.temperature_inc = o.temperature_inc;
    p.no_speech_thold = o.no_speech_thold;
    // The library's return code is passed on as is, with 0 meaning success.
    return whisper_full_with_state(ctx_of(ctx), state_of(state), p, samples, n_samples);
  }

  int n_segments(WhisperStateHandle* state) override { return whisper_full_n_segments_from_state(state_of(state)); }

  const char* segment_text(WhisperStateHandle* state, int i) override {
    return whisper_full_get_segment_text_from_state(state_of(state), i);
  }

  void free_state(WhisperStateHandle* state) override { whisper_free_state(state_of(state)); }
  void free_context(WhisperContextHandle* ctx) override { whisper_free(ctx_of(ctx)); }
};

}  // namespace

std::shared_ptr<WhisperApi> make_whisper_cpp_api() {
  // Installs the callback process-wide for every later library log. linked_whisper_api makes this
  // call only once.
  whisper_log_set(log_to_ours, nullptr);
  return std::make_shared<WhisperCppApi>();
}

}  // namespace zemti
