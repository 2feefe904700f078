/*
 * Turns a transcription error into the message shown to the user, adding the detail text for the
 * three kinds that carry one.
 */
#include "transcription/result.hpp"

#include <fmt/format.h>

namespace zemti {

std::string TranscriptionError::display() const {
  switch (kind_) {
    case Kind::ModelUnavailable: return fmt::format("Local whisper model is not available: {}", detail_);
    case Kind::LocalInference: return fmt::format("Local inference failed: {}", detail_);
    case Kind::CloudApi: return fmt::format("Cloud API error: {}", detail_);
    case Kind::AudioTooShort: return "Audio is too short or contains only silence";
    case Kind::NoBackend: return "No transcription backend is currently available";
  }
  // Reached only for a value outside the named kinds, and gives an empty message.
  return {};
}

}  // namespace zemti
