// Accelerator texts from the settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dictation/shortcuts.hpp"

// Any bytes, valid UTF-8 or not, are handed to parse_accelerator as text; an accelerator it
// accepts must name a non-empty key, or the run traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = zemti::parse_accelerator(text);
  if (parsed && parsed->key.empty()) __builtin_trap();
  return 0;
}
