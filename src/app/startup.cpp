#include "app/startup.hpp"

#include "common/env_file.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "settings/state.hpp"

namespace zemti {

std::shared_ptr<AppHandle> start_core(AppOptions options) {
  log::init_from_env();
  ZLOG_INFO("zemti_lib", "Zemti starting up…");
  if (!options.data_dir) options.data_dir = app_data_dir();
  load_env_files(options.data_dir);
  auto client = std::make_shared<HttpClient>(shared_client_config());
  auto app = std::make_shared<AppHandle>(std::move(options));
  app->states().manage(std::make_shared<AppStateContainer>(std::move(client)));
  return app;
}

}  // namespace zemti
