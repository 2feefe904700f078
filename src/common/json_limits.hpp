#pragma once
// Bounded reading of JSON that comes from outside the program (files, replies,
// manifests, page arguments). The nesting depth is checked while the text is
// parsed, before any value is built, so that no value deeper than the bound is
// ever copied, printed or destroyed recursively.
#include <cstddef>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace zemti {

// The deepest nesting of arrays and objects accepted; the program's own files
// and every reply it reads need fewer than ten levels.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Checks the syntax and the nesting of `text` without building a value. The
// error text is the parser's, or "nesting deeper than 64 levels".
Status check_json_text(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// Parses `text` into a value once `check_json_text` accepted it.
Result<json> parse_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);
Result<ordered_json> parse_ordered_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The nesting depth of a value (a scalar is 0), found without recursion.
std::size_t json_depth(const json& value);

}  // namespace zemti
