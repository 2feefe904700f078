#pragma once
// The audio input service on the sound server's client library (PulseAudio,
// and PipeWire through its PulseAudio service). The devices are the server's
// sources, each named by the description the desktop shows for it; monitors of
// outputs are left out of the list, though a monitor that is the server's
// default source still records when no microphone is chosen. The server
// converts every stream to the format asked for (32-bit float).
#include <chrono>
#include <memory>

#include "audio/input_service.hpp"
#include "common/result.hpp"

namespace zemti {

// Connects to the sound server, never starting one. An error text when none
// answers within `timeout`. Every device query asks the server afresh, so
// devices plugged in or removed since show at once; a lost connection is made
// again at the next query.
Result<std::shared_ptr<AudioInputService>> open_pulse_input_service(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace zemti
