// The Unicode text helpers, on any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/net_limits.hpp"
#include "common/text.hpp"

namespace text = zemti::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Repairing must give valid UTF-8 and must leave input that is already valid unchanged.
  std::string repaired = text::repair_utf8(in);
  if (!text::is_valid_utf8(repaired)) __builtin_trap();
  if (text::is_valid_utf8(in) && repaired != in) __builtin_trap();
  for (std::size_t pos = 0; pos < in.size();) {
    // Even on invalid bytes, decoding must advance by at least one byte without passing the end,
    // and whatever code point it returns must encode back as valid UTF-8.
    auto [cp, len] = text::decode_utf8(in, pos);
    if (len == 0 || pos + len > in.size()) __builtin_trap();
    std::string back;
    text::append_utf8(back, cp);
    if (!text::is_valid_utf8(back)) __builtin_trap();
    pos += len;
  }
  auto trimmed = text::trim(repaired);
  if (trimmed.size() > repaired.size()) __builtin_trap();
  // to_lower is given the raw bytes, not the repaired ones, and must still produce valid UTF-8.
  if (!text::is_valid_utf8(text::to_lower(in))) __builtin_trap();
  (void)text::ends_with_white_space(in);
  // Cut to half the input's byte count, the display text must still be valid UTF-8.
  std::string cut = zemti::cut_for_display(repaired, size / 2);
  if (!text::is_valid_utf8(cut)) __builtin_trap();
  // Quoted input: valid, within its bound, and no control character left.
  std::string quoted = zemti::quote_input(in);
  // The quoted text may exceed kQuotedInputLimit by at most 3 bytes.
  if (!text::is_valid_utf8(quoted) || quoted.size() > zemti::kQuotedInputLimit + 3) __builtin_trap();
  for (std::size_t pos = 0; pos < quoted.size();) {
    auto [cp, len] = text::decode_utf8(quoted, pos);
    // Quoting must leave no C0 control below 0x20, no DEL and no C1 control from 0x80 to 0x9F.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) __builtin_trap();
    pos += len;
  }
  return 0;
}
