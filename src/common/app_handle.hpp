#pragma once
// The application handle: the data folder, the stores in it, the event sink and
// the runtime, for the operations that work on files, emit events or run jobs.
#include <filesystem>
#include <memory>
#include <optional>

#include "common/events.hpp"
#include "common/kv_store.hpp"
#include "common/runtime.hpp"

namespace zemti {

struct AppOptions {
  std::optional<std::filesystem::path> data_dir;  // the application data folder
  std::shared_ptr<Runtime> runtime;                // built when not given
  std::shared_ptr<EventSink> events;               // NullEventSink when not given
};

class AppHandle {
 public:
  explicit AppHandle(AppOptions options);

  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  Runtime& runtime() const { return *runtime_; }
  EventSink& events() const { return *events_; }
  KvStores& stores() { return stores_; }

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventSink> events_;
  KvStores stores_;
};

}  // namespace zemti
