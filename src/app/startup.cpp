#include "app/startup.hpp"

#include "cleanup/dictionary.hpp"
#include "cleanup/snippets.hpp"
#include "common/env_file.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/temp_files.hpp"
#include "settings/store.hpp"
#include "transcription/model.hpp"

namespace zemti {

std::unique_ptr<Core> start_core(CoreAdapters adapters) {
  log::init_from_env();
  ZLOG_INFO("zemti_lib", "Zemti starting up…");
  if (!adapters.data_dir) adapters.data_dir = app_data_dir();
  load_env_files(adapters.data_dir);
  auto core = std::make_unique<Core>(std::move(adapters));
  // Temporary files of saves, updates and downloads left by an earlier run.
  // (Those of this run are removed by the shell's wind-down, which owns the
  // termination signals.)
  if (core->app().data_dir()) {
    // Earlier versions made the data folder open to other users.
    make_dir_private(*core->app().data_dir());
    remove_stale_temp_files(*core->app().data_dir(), {kSettingsFile, kDictionaryFile, kSnippetsFile});
  }
  if (auto models = models_dir(core->app())) remove_stale_partial_downloads(*models);
  remove_stale_update_files(core->updater.config().executable);
  return core;
}

}  // namespace zemti
