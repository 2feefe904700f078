// The value update_settings is sent from a page, read as a settings record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_limits.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zemti::parse_json_bounded(text);
  if (!parsed) return 0;
  auto read = zemti::settings_from_json(*parsed);
  if (!read) return 0;
  read->auto_fallback.reset();  // read for the migration only, never written
  auto again = zemti::settings_from_json(zemti::json::parse(zemti::settings_to_json(*read)));
  if (!again || !(*again == *read)) __builtin_trap();
  return 0;
}
