/*
 * Turns outside text into something fit to show: it cuts text to a byte limit on a character
 * boundary, escapes control characters, and writes limits in readable units. quote_input combines
 * the cut and the escaping, and escapes only a bounded prefix of its input.
 */
#include "common/net_limits.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.hpp"

namespace zemti {

std::string cut_for_display(std::string_view body, std::size_t limit) {
  if (body.size() <= limit) return std::string(body);
  std::size_t end = limit;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  std::string out(body.substr(0, end));
  // The result is at most limit bytes plus the three-byte ellipsis.
  out += "\xE2\x80\xA6";
  return out;
}

std::string escape_controls(std::string_view text, bool keep_lines) {
  const std::string valid = text::repair_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size();) {
    auto [cp, len] = text::decode_utf8(valid, i);
    // A CR counts as a line break only when an LF follows it; a lone CR is shown as \r even with
    // keep_lines.
    const bool line_break = cp == '\n' || cp == '\t' || (cp == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n');
    if (keep_lines && line_break) {
      out.push_back(static_cast<char>(cp));
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
    } else if (cp >= 0x80 && cp <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(cp));
    } else {
      out.append(valid, i, len);
    }
    i += len;
  }
  return out;
}

std::string quote_input(std::string_view text) {
  // Escape only what is shown, so a huge input costs no more than its cut.
  const std::size_t keep = std::min(text.size(), kQuotedInputLimit + 4);
  std::string shown = cut_for_display(escape_controls(text.substr(0, keep)), kQuotedInputLimit);
  // When the input ran past the escaped prefix but the escaped text still fit, the ellipsis is
  // added here so that the cut stays visible.
  if (text.size() > keep && !shown.ends_with("\xE2\x80\xA6")) shown += "\xE2\x80\xA6";
  return shown;
}

std::string limit_text(std::size_t bytes) {
  // Example: 8388608 gives "8 MiB", while 1536 gives "1536 bytes" because it is not a whole number
  // of KiB.
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

}  // namespace zemti
