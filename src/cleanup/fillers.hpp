#pragma once
// Filler and hedge removal: the first local cleanup step.
#include <cstddef>
#include <string>
#include <string_view>

namespace zemti {

struct FillerResult {
  std::string text;
  std::size_t removed = 0;  // filler and hedge matches replaced
};

// Removes spoken fillers («um», «you know», «I mean» …) and hedges («, like,»
// …), tidies the commas and spaces left behind and trims the result.
FillerResult remove_fillers(std::string_view text);

namespace detail {
// As remove_fillers, for text already known to be valid UTF-8.
FillerResult remove_fillers_utf8(std::string_view text);
}  // namespace detail

}  // namespace zemti
