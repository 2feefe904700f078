#pragma once
// Unicode character properties and upper-case mapping for the cleanup.
#include <string>

namespace zemti::unicode {

// Unicode Uppercase property.
bool is_uppercase(char32_t cp);
// Unicode Alphabetic property or a numeric character (Nd, Nl, No).
bool is_alphanumeric(char32_t cp);
// Appends the full upper-case mapping of `cp` (one or more characters).
void append_upper(std::string& out, char32_t cp);

}  // namespace zemti::unicode
