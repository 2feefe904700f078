#include "app/startup.hpp"

#include "common/env_file.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"

namespace zemti {

std::unique_ptr<Core> start_core(CoreAdapters adapters) {
  log::init_from_env();
  ZLOG_INFO("zemti_lib", "Zemti starting up…");
  if (!adapters.data_dir) adapters.data_dir = app_data_dir();
  load_env_files(adapters.data_dir);
  return std::make_unique<Core>(std::move(adapters));
}

}  // namespace zemti
