#pragma once
// The audio input service the program records with: the sound server's
// sources when a server answers, else PortAudio over ALSA.
#include <memory>

#include "audio/input_service.hpp"

namespace zemti {

// The choice is made once, at the service's first use (after the logger is
// set up), and logged; it holds for the rest of the process.
std::shared_ptr<AudioInputService> make_audio_input_service();

}  // namespace zemti
