#pragma once
// The desktop's global shortcuts, from whichever adapter this platform has:
// the shell opens the service through this, with no platform of its own.
#include <functional>
#include <memory>

#include "common/result.hpp"
#include "dictation/shortcuts.hpp"

namespace zemti::platform {

// Runs a handler call somewhere (the GUI thread in the application); without
// one, handlers run on the service's own event thread.
using Poster = std::function<void(std::function<void()>)>;

// Opens the service on the default display (DISPLAY on X11). `on_lost` is
// called once, on the service's own thread, when the display goes away.
Result<std::unique_ptr<ShortcutService>> open_shortcut_service(Poster post = {}, std::function<void()> on_lost = {});

}  // namespace zemti::platform
