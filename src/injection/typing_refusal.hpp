#pragma once
// The one refusal of Keystrokes::type_text that is not a failure: the text
// needs keys for more characters outside the keyboard layout than the
// synthesizer can give keys to now. Nothing was sent; the text can be
// delivered by the paste path instead.
#include <string_view>

#include "common/result.hpp"

namespace zemti {

inline constexpr std::string_view kTypingNeedsPaste =
    "the text needs keys for more characters than there are spare key codes free";

inline bool typing_needs_paste(const Status& typed) { return !typed && typed.error() == kTypingNeedsPaste; }

}  // namespace zemti
