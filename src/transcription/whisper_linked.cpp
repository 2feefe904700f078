/*
 * Creates the whisper.cpp adapter on first call and gives every caller that one shared instance.
 */
#include <memory>

#include "transcription/whisper_seam.hpp"

namespace zemti {

std::shared_ptr<WhisperApi> make_whisper_cpp_api();

std::shared_ptr<WhisperApi> linked_whisper_api() {
  static const std::shared_ptr<WhisperApi> api = make_whisper_cpp_api();
  return api;
}

}  // namespace zemti
