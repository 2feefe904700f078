#pragma once
// The local engine: whisper.cpp models loaded from the models folder, kept in
// the engine's model slot between dictations, and the blocking inference job.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/cell.hpp"
#include "transcription/result.hpp"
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

// The loaded model, if any: filled by a transcription or a preload, never
// emptied again. Its lock is held for a whole inference.
using ModelSlot = Cell<std::shared_ptr<LoadedModel>>;

// Loads a model by file name from the models folder of `app`. Blocking.
// `api` null: this build has no whisper.cpp.
Outcome<LoadedModel> load_whisper_model(const AppHandle& app, const std::shared_ptr<WhisperApi>& api,
                                        const std::string& name);

// The local engine of the running application: the library seam and the model slot.
class LocalEngine {
 public:
  // `api`: the whisper.cpp library (linked_whisper_api()) or a stand-in.
  LocalEngine(const AppHandle& app, std::shared_ptr<WhisperApi> api) : app_(app), api_(std::move(api)) {}

  const std::shared_ptr<ModelSlot>& slot() const { return slot_; }

  // Loads a model by file name. Blocking; does not touch the slot.
  Outcome<LoadedModel> load(const std::string& name) const { return load_whisper_model(app_, api_, name); }

  // One transcription (16 kHz mono samples) with `model`, the settings' local
  // model: loaded first unless the slot holds it. Blocking: run it on the
  // runtime's blocking pool. Serialised with other users of the loaded model.
  TranscriptionOutcome transcribe(std::vector<float> samples, const std::string& language, const std::string& model);

  // Loads `model` into the slot unless it is there. Blocking.
  Status preload(const std::string& model);

 private:
  bool holds(const std::string& model);

  const AppHandle& app_;
  std::shared_ptr<WhisperApi> api_;
  const std::shared_ptr<ModelSlot> slot_ = std::make_shared<ModelSlot>();
};

// The samples the engine is given: at least one second, padded with silence.
inline constexpr std::size_t kMinLocalSamples = 16000;

}  // namespace zemti
