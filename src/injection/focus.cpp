/*
 * Captures the frontmost application into a FocusCell and later brings it back to the front
 * through the FocusService port. capture_focus replaces the cell's value with whatever the service
 * reports, restore_focus finds the running application by its pid and activates it, unhiding it
 * first, and keys_reach asks whether keystrokes would reach it now.
 */
#include "injection/focus.hpp"
#include "common/net_limits.hpp"

#include "common/log.hpp"

namespace zemti {

namespace {
constexpr const char* kTarget = "zemti_lib::injection::focus";
}

// Escapes quotes and backslashes and copies every other char as it is: the value a"b gives
// Some("a\"b").
std::string debug_optional(const std::optional<std::string>& value) {
  if (!value) return "None";
  std::string out = "Some(\"";
  for (char c : *value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

void capture_focus(FocusService& focus, FocusCell& cell) {
  std::optional<FocusSnapshot> snapshot = focus.frontmost_application();
  if (snapshot) {
    // A missing pid is logged as 0.
    ZLOG_DEBUG(kTarget, "Captured focus: pid={}, bundle={}", snapshot->pid.value_or(0),
               debug_optional(snapshot->bundle_id));
  }
  ZLOG_DEBUG(kTarget, "Focus snapshot: {}", snapshot ? "Some(\"captured\")" : "None");
  // Replaced even with none, so a failed capture also drops an older snapshot.
  cell.replace(std::move(snapshot));
}

FocusRestore restore_focus(FocusService& focus, const std::optional<FocusSnapshot>& snapshot) {
  // A snapshot without a pid cannot be looked up, so it counts as nothing captured.
  if (!snapshot || !snapshot->pid) return FocusRestore::NothingCaptured;
  const pid_t pid = *snapshot->pid;
  // The bundle id, or "unknown", is used only in the log lines.
  const std::string name = quote_input(snapshot->bundle_id.value_or("unknown"));
  std::unique_ptr<RunningApplication> app = focus.running_application(pid);
  if (!app) {
    ZLOG_WARN(kTarget, "Focus restore failed: no running app for pid={} ({})", pid, name);
    return FocusRestore::Failed;
  }
  // A hidden application is unhidden before it is activated.
  if (app->is_hidden()) app->unhide();
  if (app->activate()) {
    ZLOG_DEBUG(kTarget, "Focus restored to pid={} ({})", pid, name);
    return FocusRestore::Restored;
  }
  ZLOG_WARN(kTarget, "Focus restore failed for pid={} ({})", pid, name);
  return FocusRestore::Failed;
}

bool keys_reach(FocusService& focus, const FocusSnapshot& snapshot) {
  if (!snapshot.pid) return false;
  std::unique_ptr<RunningApplication> app = focus.running_application(*snapshot.pid);
  return app && app->receives_keys();
}

FocusRestore restore_focus(FocusService& focus, FocusCell& cell) {
  // The cell stays locked for the whole restore, so a concurrent capture waits until it ends.
  return cell.with([&](std::optional<FocusSnapshot>& snapshot) { return restore_focus(focus, snapshot); });
}

}  // namespace zemti
