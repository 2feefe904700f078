#pragma once
// The one doorway from the dictation pipeline into speech recognition: runs
// exactly one engine for a finished recording, never chooses and never falls back.
#include <memory>
#include <string>
#include <vector>

#include "common/http.hpp"
#include "common/runtime.hpp"
#include "transcription/local.hpp"
#include "transcription/result.hpp"

namespace zemti {

// What the engines take from the settings, read by the caller for each run.
struct EngineSettings {
  std::string language;     // the settings' language text as stored
  std::string local_model;  // the model file the local engine uses
};

class SpeechEngines {
 public:
  SpeechEngines(Runtime& runtime, LocalEngine& local, std::shared_ptr<const HttpClient> client)
      : runtime_(runtime), local_(local), client_(std::move(client)) {}

  // `samples`: 16 kHz mono. Cloud runs in the calling task; local runs as one
  // job on the blocking pool and is awaited. Called from a runtime task, never
  // from the main thread.
  TranscriptionOutcome transcribe(std::vector<float> samples, const EngineSettings& settings, bool use_cloud);

 private:
  Runtime& runtime_;
  LocalEngine& local_;
  std::shared_ptr<const HttpClient> client_;
};

}  // namespace zemti
