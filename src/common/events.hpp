#pragma once
// The port through which the core emits named events to the pages and to the
// core's own listeners. Payloads are JSON text.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace zemti {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(std::string_view event, std::string payload_json) = 0;
};

// Drops every event; used until a shell is attached.
class NullEventSink final : public EventSink {
 public:
  Status emit(std::string_view, std::string) override { return {}; }
};

// Keeps every event in order; for tests and for tools that inspect events.
class RecordingEventSink : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;
    bool operator==(const Event&) const = default;
  };
  Status emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace zemti
