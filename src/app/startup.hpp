#pragma once
// The steps of start-up that need no desktop shell: the logger, the start-up
// line, the ".env" files, the shared HTTP client and the shared state.
#include <memory>

#include "common/app_handle.hpp"

namespace zemti {

// Configures the logger from the environment, logs "Zemti starting up…",
// reads the ".env" files into the environment, and returns an application
// handle with AppStateContainer registered (its HTTP client: User-Agent
// "zemti-app", 30 s per request). `options.data_dir` defaults to the
// application data folder.
std::shared_ptr<AppHandle> start_core(AppOptions options);

}  // namespace zemti
