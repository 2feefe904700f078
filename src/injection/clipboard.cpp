/*
 * Puts the clipboard content saved before a paste back in place. Each failure is only logged and
 * returns, so the caller never sees an error.
 */
#include "injection/clipboard.hpp"

#include "common/log.hpp"

namespace zemti {

namespace {
constexpr const char* kTarget = "zemti_lib::injection::clipboard";
}

void restore_clipboard(Clipboard& clipboard, std::optional<ClipboardContent> saved) {
  if (!saved) {
    ZLOG_DEBUG(kTarget, "Clipboard left as it is: its earlier content could not be read");
    return;
  }
  // An empty saved clipboard is restored by clearing it; a failed open or clear is passed over
  // silently.
  if (saved->empty()) {
    if (!clipboard.open()) return;
    (void)clipboard.clear();
    return;
  }
  if (auto opened = clipboard.open(); !opened) {
    ZLOG_WARN(kTarget, "Could not init clipboard for restore: {}", opened.error());
    return;
  }
  if (auto written = clipboard.write(*saved); !written) {
    ZLOG_WARN(kTarget, "Could not restore clipboard: {}", written.error());
  }
}

}  // namespace zemti
