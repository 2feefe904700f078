#pragma once
// Loading the configured local model ahead of a dictation.
#include <string>

#include "common/result.hpp"
#include "common/runtime.hpp"
#include "transcription/local.hpp"

namespace zemti {

// Loads `model` (the settings' local model, read by the caller) into the
// engine's slot unless it is there. Runs the load on the blocking pool and
// waits for it.
Status preload_local_engine(Runtime& runtime, LocalEngine& engine, const std::string& model);

}  // namespace zemti
