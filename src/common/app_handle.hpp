#pragma once
// The application handle: the way from any command, listener or task to the
// shared state, the stores, the event sink, the indicator window and the runtime.
#include <filesystem>
#include <memory>
#include <optional>

#include "common/events.hpp"
#include "common/kv_store.hpp"
#include "common/runtime.hpp"
#include "common/state_registry.hpp"

namespace zemti {

// What the core asks of the indicator window; the shell implements it.
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  // Makes the indicator transparent again, places it and shows it.
  virtual void update_mic_indicator_window() = 0;
};

class NullWindowPort final : public WindowPort {
 public:
  void update_mic_indicator_window() override {}
};

struct AppOptions {
  std::optional<std::filesystem::path> data_dir;  // the application data folder
  std::shared_ptr<Runtime> runtime;                // built when not given
  std::shared_ptr<EventSink> events;               // NullEventSink when not given
  std::shared_ptr<WindowPort> windows;             // NullWindowPort when not given
};

class AppHandle {
 public:
  explicit AppHandle(AppOptions options);

  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  Runtime& runtime() const { return *runtime_; }
  EventSink& events() const { return *events_; }
  WindowPort& windows() const { return *windows_; }
  StateRegistry& states() { return states_; }
  const StateRegistry& states() const { return states_; }
  KvStores& stores() { return stores_; }

  // Convenience: the registered state of type T (aborts when missing).
  template <class T>
  std::shared_ptr<T> state() const {
    return states_.get<T>();
  }

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventSink> events_;
  std::shared_ptr<WindowPort> windows_;
  StateRegistry states_;
  KvStores stores_;
};

}  // namespace zemti
