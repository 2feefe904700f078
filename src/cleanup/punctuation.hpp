#pragma once
// Spacing, end marks, common contractions and capitals: the last local step.
#include <string>
#include <string_view>

namespace zemti {

// Tidies spacing around punctuation, collapses runs of end marks, restores the
// apostrophe of common contractions, capitalises «i» and each sentence, and
// ends the text with a full stop when it ends in a letter or digit.
std::string fix_punctuation(std::string_view text);

namespace detail {
std::string fix_punctuation_utf8(std::string_view text);
}  // namespace detail

}  // namespace zemti
