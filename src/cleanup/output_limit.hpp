#pragma once
// The bound on what the cleanup may make of one dictation. Dictionary entries
// and snippets may chain (an expansion holding another trigger), which could
// otherwise grow a few words without limit. A rule whose result would pass the
// bound is not applied: it is logged and the text from before it goes on.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/regex.hpp"

namespace zemti {

// The output may grow to the larger of 64 KiB and four times the input.
inline constexpr std::size_t kCleanupOutputFloor = 64 * 1024;
inline constexpr std::size_t kCleanupOutputFactor = 4;

std::size_t cleanup_output_limit(std::size_t input_bytes);

// `re.replace_all_literal(subject, replacement)`, or nothing when the result
// would be longer than `limit` bytes (found without building it).
std::optional<std::string> replace_within(const regex::Regex& re, std::string_view subject,
                                          std::string_view replacement, std::size_t limit);

}  // namespace zemti
