/*
 * Loads the local model named in the settings into the shared model slot and skips the load when
 * the slot already holds a model of that name. The load runs on the runtime's blocking pool and
 * the caller waits for its Status.
 */
#include "hotkey/preload.hpp"

#include <exception>

#include <fmt/format.h>

#include "hotkey/services.hpp"
#include "settings/state.hpp"
#include "settings/store.hpp"

namespace zemti {

Status preload_engine_job(AppHandle& app, const std::string& name) {
  auto services = app.state<DictationServices>();
  auto loaded = services->load_whisper_model(app, name);
  if (!loaded.ok()) return err(loaded.error().display());
  // Only a successful load replaces the slot; on failure the previous model stays in place.
  app.state<AppStateContainer>()->loaded_model->replace(std::make_shared<LoadedModel>(std::move(loaded).value()));
  return {};
}

Status preload_local_engine(AppHandle& app) {
  std::string wanted = load_settings(app).local_model;
  bool present = app.state<AppStateContainer>()->loaded_model->with(
      [&](const std::shared_ptr<LoadedModel>& m) { return m && m->name == wanted; });
  if (present) return {};
  AppHandle* handle = &app;
  try {
    // get() blocks until the job ends; an exception thrown by the job surfaces here and becomes a
    // "Task:" error.
    return app.runtime().spawn_blocking([handle, wanted] { return preload_engine_job(*handle, wanted); }).get();
  } catch (const std::exception& e) {
    return err(fmt::format("Task: {}", e.what()));
  } catch (...) {
    return err("Task: the job ended abnormally");
  }
}

}  // namespace zemti
