#pragma once
// The audio input service on the sound server's client library (PulseAudio,
// and PipeWire through its PulseAudio service). The devices are the server's
// sources, each named by the description the desktop shows for it; monitors of
// outputs are left out of the list, though a monitor that is the server's
// default source still records when no microphone is chosen. The server
// converts every stream to the format asked for (32-bit float).
#include <chrono>
#include <memory>
#include <string>

#include "audio/input_service.hpp"
#include "common/result.hpp"

namespace zemti {

// The one bound on every question to the sound server and every opening of
// a stream, the connection included.
inline constexpr std::chrono::milliseconds kSoundServerBound{3000};

// What trying to reach the sound server came to.
enum class ServerAnswer {
  Answered,
  NoServer,  // nothing at its address, or the connection was refused
  NoAnswer,  // a server took the connection and has not answered within the bound
};

class PulseInput : public AudioInputService {
 public:
  // Connects when not connected (never starting a server), within the bound;
  // `why` says what went wrong otherwise. A server that hangs is waited for
  // once: until it answers again, every caller is told so at once.
  virtual ServerAnswer reach(std::string& why) = 0;
};

// Every device query asks the server afresh, so devices plugged in or removed
// since show at once; a lost connection is made again at the next query.
// Nothing is asked of the server until the first call.
std::shared_ptr<PulseInput> make_pulse_input_service();

// Connects to the sound server, never starting one. An error text when none
// answers within the bound.
Result<std::shared_ptr<AudioInputService>> open_pulse_input_service();

}  // namespace zemti
