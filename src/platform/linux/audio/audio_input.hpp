#pragma once
// The audio input service the program records with: the sound server's
// sources when a server answers, PortAudio over ALSA only when there is no
// server at all; a server that does not answer is reported, never bypassed.
#include <memory>

#include "audio/input_service.hpp"

namespace zemti {

// The choice is made at every question (a server that starts, hangs or comes
// back is seen at the next one) and logged when it changes. Every question
// ends within the sound server's bound (kSoundServerBound).
std::shared_ptr<AudioInputService> make_audio_input_service();

}  // namespace zemti
