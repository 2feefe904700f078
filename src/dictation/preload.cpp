/*
 * Loads a local model on the runtime's blocking pool and waits for it; an exception from the job
 * becomes an error Status starting "Task: ".
 */
#include "dictation/preload.hpp"

#include <exception>

#include <fmt/format.h>

namespace zemti {

Status preload_local_engine(Runtime& runtime, LocalEngine& engine, const std::string& model) {
  try {
    return runtime.spawn_blocking([&engine, model] { return engine.preload(model); }).get();
  } catch (const std::exception& e) {
    return err(fmt::format("Task: {}", e.what()));
  } catch (...) {
    return err("Task: the job ended abnormally");
  }
}

}  // namespace zemti
