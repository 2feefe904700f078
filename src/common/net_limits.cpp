#include "common/net_limits.hpp"

#include <fmt/format.h>

namespace zemti {

std::string cut_for_display(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::size_t end = limit;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  std::string out(body.substr(0, end));
  out += "\xE2\x80\xA6";
  return out;
}

std::string limit_text(std::size_t bytes) {
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace zemti
