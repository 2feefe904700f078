/*
 * Sends a recording to exactly one engine: the cloud call runs on the caller's thread, while the
 * local call is spawned on the runtime's blocking pool and awaited, any exception from that job
 * becoming a local-inference error.
 */
#include "transcription/dispatch.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "transcription/cloud.hpp"

namespace zemti {

TranscriptionOutcome SpeechEngines::transcribe(std::vector<float> samples, const EngineSettings& settings,
                                               bool use_cloud) {
  if (use_cloud) return transcribe_cloud(*client_, samples, settings.language);
  auto job = runtime_.spawn_blocking([this, samples = std::move(samples), settings]() mutable {
    return local_.transcribe(std::move(samples), settings.language, settings.local_model);
  });
  try {
    return job.get();
  } catch (const std::exception& e) {
    return TranscriptionError::local_inference(fmt::format("Task panic: {}", e.what()));
  } catch (...) {
    return TranscriptionError::local_inference("Task panic: the job ended with an unknown exception");
  }
}

}  // namespace zemti
