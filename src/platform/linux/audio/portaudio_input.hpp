#pragma once
// The audio input service on PortAudio (ALSA host API; PulseAudio is reached
// through ALSA's pulse plugin). Devices report their default rate, at most two
// channels and 32-bit float samples.
#include <memory>

#include "audio/input_service.hpp"

namespace zemti {

// PortAudio is initialised on first use and stays up for the process; the
// device list is the one seen at that moment.
std::shared_ptr<AudioInputService> make_portaudio_input_service();

}  // namespace zemti
