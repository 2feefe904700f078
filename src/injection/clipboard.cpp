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

void schedule_clipboard_restore(const std::shared_ptr<Clipboard>& clipboard,
                                const std::shared_ptr<PendingClipboardRestore>& state,
                                std::optional<ClipboardContent> saved,
                                std::chrono::milliseconds delay) {
  std::uint64_t generation;
  {
    std::lock_guard lock(state->mu);
    generation = ++state->generation;
    state->pending = true;
    state->original = std::move(saved);
  }
  clipboard->run_later(delay, [clipboard, state, generation] {
    // The lock stays held while the content goes back, so a paste that starts
    // meanwhile either takes the content over or reads the restored clipboard.
    std::lock_guard lock(state->mu);
    if (state->generation != generation || !state->pending) return;
    state->pending = false;
    std::optional<ClipboardContent> content = std::move(state->original);
    state->original.reset();
    restore_clipboard(*clipboard, std::move(content));
  });
}

bool take_over_clipboard_restore(PendingClipboardRestore& state,
                                 std::optional<ClipboardContent>& out) {
  std::lock_guard lock(state.mu);
  if (!state.pending) return false;
  ++state.generation;
  state.pending = false;
  out = std::move(state.original);
  state.original.reset();
  return true;
}

}  // namespace zemti
