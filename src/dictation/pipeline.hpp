#pragma once
// The dictation pipeline's pure parts: the hallucination filter and the
// "transcription-ready" payload (the pipeline itself is DictationController's).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "settings/settings.hpp"

namespace zemti {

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
