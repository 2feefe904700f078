#pragma once
// Input device choice for a recording and the device list of the settings page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/input_service.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace zemti {

struct InputDevice {
  std::string name;
  bool is_default = false;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};

// {"name", "is_default", "sample_rate", "channels"} in that order.
ordered_json input_device_to_json(const InputDevice& device);

// The first device named exactly `preferred`, else the system default (or
// none). An error text, the service's, when the default cannot be asked for.
Result<AudioDevicePtr> select_input_device(AudioInputService& service, const std::optional<std::string>& preferred);

// Every input device with a readable name and default configuration.
Result<std::vector<InputDevice>> list_input_devices(AudioInputService& service);

}  // namespace zemti
