// The lines of a ".env" file.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/env_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // The input is split on '\n' only, so a '\r' stays in the line given to parse_env_line, and a
  // last line without a newline is still parsed.
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Any pair returned must have a non-empty key and no NUL byte in either the key or the value.
    if (auto kv = zemti::parse_env_line(line)) {
      if (kv->first.empty() || kv->first.find('\0') != std::string::npos ||
          kv->second.find('\0') != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
