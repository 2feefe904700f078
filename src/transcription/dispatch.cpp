#include "transcription/dispatch.hpp"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "transcription/cloud.hpp"
#include "transcription/local.hpp"

namespace zemti {

TranscriptionOutcome transcribe(AppHandle& app, std::vector<float> samples, std::string language, bool use_cloud) {
  if (use_cloud) return transcribe_cloud(app, samples, language);
  auto job = app.runtime().spawn_blocking(
      [&app, samples = std::move(samples), language = std::move(language)]() mutable {
        return transcribe_local(app, std::move(samples), std::move(language));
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
