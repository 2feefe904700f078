#pragma once
// Putting the user's clipboard back after a paste.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "injection/ports.hpp"

namespace zemti {

// The restore still due after a paste. A paste that starts while one is due
// takes the user's content over from it instead of saving its predecessor's
// pasted text, so quick pastes in a row still end with the user's content.
struct PendingClipboardRestore {
  std::mutex mu;
  std::uint64_t generation = 0;  // bumped by every schedule and take-over
  bool pending = false;
  std::optional<ClipboardContent> original;
};

// Puts `saved` back as the clipboard's content: all its formats; an empty
// clipboard is cleared again. Unknown content (`saved` none: it could not be
// read) is left alone rather than wiped.
void restore_clipboard(Clipboard& clipboard, std::optional<ClipboardContent> saved);

// Schedules restore_clipboard of `saved` after `delay` on the clipboard's
// thread; a later take-over or schedule cancels it.
void schedule_clipboard_restore(const std::shared_ptr<Clipboard>& clipboard,
                                const std::shared_ptr<PendingClipboardRestore>& state,
                                std::optional<ClipboardContent> saved,
                                std::chrono::milliseconds delay);

// Takes over the user's content from a restore still due, cancelling it.
// Returns false (and leaves `out` alone) when none is due.
bool take_over_clipboard_restore(PendingClipboardRestore& state,
                                 std::optional<ClipboardContent>& out);

}  // namespace zemti
