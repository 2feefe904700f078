#pragma once
// The dictation pipeline: one stopped recording to typed text and back to idle.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "settings/settings.hpp"

namespace zemti {

class RecorderHandle;

// Starts the pipeline as a task of the async runtime. `generation` is the
// recording's generation (see DictationSession).
void spawn_dictation_pipeline(AppHandle& app, std::shared_ptr<RecorderHandle> recorder, TranscriptionMode mode,
                              std::uint64_t generation);
void run_dictation_pipeline(AppHandle& app, std::shared_ptr<RecorderHandle> recorder, TranscriptionMode mode,
                            std::uint64_t generation);

// True when the trimmed, lower-cased transcript is a known hallucination.
bool is_hallucination(std::string_view transcript);

// The "transcription-ready" payload, members in their fixed order.
struct TranscriptionReady {
  TranscriptionMode mode = TranscriptionMode::Cloud;
  float duration_secs = 0;
  std::string text;
  std::uint64_t transcription_ms = 0;
  std::uint64_t cleanup_ms = 0;
  bool fell_back = false;
  bool llm_polished = false;
  std::string original;
};
std::string transcription_ready_payload(const TranscriptionReady& r);

}  // namespace zemti
