/*
 * Names sample formats, serialises device entries for the settings page, chooses the device a
 * recording uses and lists the devices. Both selection and listing go by device name, read afresh
 * from the service on each call.
 */
#include "audio/devices.hpp"
#include "common/net_limits.hpp"

#include "common/log.hpp"

namespace zemti {
namespace {
constexpr const char* kTarget = "zemti_lib::audio::devices";
}

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

ordered_json input_device_to_json(const InputDevice& device) {
  ordered_json j = ordered_json::object();
  j["name"] = device.name;
  j["is_default"] = device.is_default;
  j["sample_rate"] = device.sample_rate;
  j["channels"] = device.channels;
  return j;
}

Result<AudioDevicePtr> select_input_device(AudioInputService& service, const std::optional<std::string>& preferred) {
  // When the device list itself cannot be read, the default is taken without the warning below.
  if (preferred) {
    auto devices = service.input_devices();
    if (devices) {
      for (const auto& device : *devices) {
        auto name = device->name();
        // A device whose name cannot be read never matches.
        if (name && *name == *preferred) return device;
      }
      ZLOG_WARN(kTarget, "Preferred microphone '{}' not found, falling back to default",
                quote_input(*preferred));
    }
  }
  return service.default_input_device();
}

Result<std::vector<InputDevice>> list_input_devices(AudioInputService& service) {
  std::string default_name;
  // A default that cannot be asked for leaves every device without the mark.
  if (auto def = service.default_input_device(); def && *def) {
    if (auto name = (*def)->name()) default_name = std::move(*name);
  }
  auto devices = service.input_devices();
  if (!devices) return err("Failed to enumerate input devices: " + devices.error());
  std::vector<InputDevice> out;
  for (const auto& device : *devices) {
    auto name = device->name();
    // A device whose name or default configuration cannot be read is left out silently rather than
    // failing the list.
    if (!name) continue;
    auto config = device->default_input_config();
    if (!config) continue;
    InputDevice d;
    // The mark goes by name, so every device sharing the default's name is marked.
    d.is_default = *name == default_name;
    d.name = std::move(*name);
    d.sample_rate = config->sample_rate;
    d.channels = config->channels;
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace zemti
