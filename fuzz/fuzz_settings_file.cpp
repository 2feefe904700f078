// "settings.json" as the store reads it, then the settings as load reads them,
// then the file as save prints it back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_limits.hpp"
#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zemti::parse_json_bounded(text);
  if (!parsed || !parsed->is_object()) return 0;
  zemti::json store = std::move(*parsed);
  if (auto it = store.find("settings"); it != store.end()) {
    auto read = zemti::settings_from_json(*it);
    if (read) {
      // What was read is written and read back the same.
      read->auto_fallback.reset();  // read for the migration only, never written
      auto again = zemti::settings_from_json(zemti::settings_to_value(*read));
      if (!again || !(*again == *read)) __builtin_trap();
      store["settings"] = zemti::settings_to_value(*read);
    }
  }
  (void)zemti::dump_pretty(store);
  return 0;
}
