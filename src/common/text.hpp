#pragma once
// Small Unicode text helpers shared by the subsystems.
#include <string>
#include <string_view>

namespace zemti::text {

// True for the code points of Unicode's White_Space property.
bool is_white_space(char32_t cp);

// Removes White_Space code points at both ends of UTF-8 text.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

// True when the UTF-8 text ends with a White_Space code point.
bool ends_with_white_space(std::string_view s);

// Decodes one code point at `pos`; returns the code point and its byte length,
// or U+FFFD with length 1 for an invalid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t pos);
void append_utf8(std::string& out, char32_t cp);

// Full Unicode lower-case mapping of UTF-8 text (invalid bytes become U+FFFD).
std::string to_lower(std::string_view s);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string repair_utf8(std::string_view s);

}  // namespace zemti::text
