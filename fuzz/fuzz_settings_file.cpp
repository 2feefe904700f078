// "settings.json" as the store reads it, then the settings as load reads them
// (texts past their bound set back to their defaults), then the file as save
// prints it back.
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
      // As load does: texts past their bound take their defaults, after
      // which every text is within its bound.
      (void)zemti::reset_oversized_texts(*read);
      if (!zemti::check_text_bounds(*read)) __builtin_trap();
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
