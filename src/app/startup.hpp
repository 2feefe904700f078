#pragma once
// The steps of start-up that need no desktop shell: the logger, the start-up
// line, the ".env" files, and the core built from the platform's adapters.
#include <memory>

#include "app/core.hpp"

namespace zemti {

// Configures the logger from the environment, logs "Zemti starting up…",
// reads the ".env" files into the environment, and builds the core (its HTTP
// client: User-Agent "zemti-app", 30 s per request). `adapters.data_dir`
// defaults to the application data folder. Then removes the temporary files
// of saves, updates and model downloads that an earlier run left behind, and
// makes SIGTERM, SIGINT and SIGHUP remove those being written.
std::unique_ptr<Core> start_core(CoreAdapters adapters);

}  // namespace zemti
