#pragma once
// The local engine: whisper.cpp models loaded from the models folder, kept in
// the shared state between dictations, and the blocking inference job.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "transcription/mod.hpp"
#include "transcription/whisper_seam.hpp"

namespace zemti {

// One whisper.cpp context behind its own lock; freed with the last holder.
class WhisperEngine {
 public:
  WhisperEngine(std::shared_ptr<WhisperApi> api, WhisperContextHandle* ctx) : api_(std::move(api)), ctx_(ctx) {}
  ~WhisperEngine();
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  std::mutex& mutex() { return mu_; }
  WhisperApi& api() { return *api_; }
  WhisperContextHandle* context() { return ctx_; }

 private:
  std::mutex mu_;
  std::shared_ptr<WhisperApi> api_;
  WhisperContextHandle* ctx_;
};

struct LoadedModel {
  std::string name;                       // the model file name it was loaded from
  std::shared_ptr<WhisperEngine> engine;  // shared by every copy
};

// The seam the engine uses: a WhisperApi registered in the app's state (tests),
// else the linked library, else null (this build has no whisper.cpp).
std::shared_ptr<WhisperApi> whisper_api_for(const AppHandle& app);

// Loads a model by file name. Blocking; does not touch the shared slot.
Outcome<LoadedModel> load_whisper_model(const AppHandle& app, const std::string& name);

// One local transcription (16 kHz mono samples). Blocking: run it on the
// runtime's blocking pool. Serialised with other users of the loaded model.
TranscriptionOutcome transcribe_local(AppHandle& app, std::vector<float> samples, std::string language);

// The samples the engine is given: at least one second, padded with silence.
inline constexpr std::size_t kMinLocalSamples = 16000;

}  // namespace zemti
