#pragma once
// Loading the configured local model ahead of a dictation.
#include <string>

#include "common/app_handle.hpp"

namespace zemti {

// Loads the settings' local model into the shared slot unless it is there.
// Runs the load on the blocking pool and waits for it.
Status preload_local_engine(AppHandle& app);
// The blocking job: load, then replace the slot's model.
Status preload_engine_job(AppHandle& app, const std::string& name);

}  // namespace zemti
