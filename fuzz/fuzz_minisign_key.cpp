// The updater's public key setting and a minisign key line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The same text is tried both as the updater's key setting and as a key line.
  auto setting = zemti::MinisignPublicKey::from_setting(text);
  // A refused setting must give a reason of 1 to 2048 bytes; a refused key line needs only a
  // non-empty reason.
  if (!setting && (setting.error().empty() || setting.error().size() > 2048)) __builtin_trap();
  auto line = zemti::MinisignPublicKey::from_key_line(text);
  if (!line && line.error().empty()) __builtin_trap();
  // An accepted setting must yield a key id whose text is not empty.
  if (setting && zemti::key_id_text(setting->key_id).empty()) __builtin_trap();
  return 0;
}
