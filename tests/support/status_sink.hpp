#pragma once
// The dictation controller's status sink over a recording event sink and a
// counting window port.
#include "dictation/ports.hpp"
#include "support/test_support.hpp"

namespace zemti::testing {

class RecordingStatusSink : public StatusSink {
 public:
  RecordingStatusSink(RecordingEventSink& events, CountingWindowPort& windows) : events_(events), windows_(windows) {}
  Status emit(std::string_view event, std::string payload_json) override {
    return events_.emit(event, std::move(payload_json));
  }
  void update_indicator() override { windows_.update_mic_indicator_window(); }

 private:
  RecordingEventSink& events_;
  CountingWindowPort& windows_;
};

}  // namespace zemti::testing
