#pragma once
// The clipboard through Qt's QClipboard. Every call runs on the GUI thread:
// directly when made there, else posted to it and waited for.
#include <memory>

#include "injection/ports.hpp"

namespace zemti::qt {

std::shared_ptr<Clipboard> make_clipboard();

}  // namespace zemti::qt
