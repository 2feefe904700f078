#pragma once
// The clipboard through Qt's QClipboard. Every call runs on the GUI thread:
// directly when made there, else posted to it and waited for; except that
// another application's clipboard content is read on the calling thread over
// an X connection of its own, within a bound of wall time, so the GUI thread
// never waits for another application.
#include <memory>

#include "injection/ports.hpp"

namespace zemti::qt {

std::shared_ptr<Clipboard> make_clipboard();

}  // namespace zemti::qt
