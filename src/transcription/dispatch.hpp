#pragma once
// The one doorway from the dictation pipeline into speech recognition: runs
// exactly one engine for a finished recording, never chooses and never falls back.
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "transcription/mod.hpp"

namespace zemti {

// `samples`: 16 kHz mono; `language`: the settings' language text as stored.
// Cloud runs in the calling task; local runs as one job on the blocking pool
// and is awaited. Called from a runtime task, never from the main thread.
TranscriptionOutcome transcribe(AppHandle& app, std::vector<float> samples, std::string language, bool use_cloud);

}  // namespace zemti
