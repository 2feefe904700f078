#pragma once
// Capture of the frontmost application when a recording begins, and its
// restore before each piece of text is delivered.
#include <optional>
#include <string>

#include "common/cell.hpp"
#include "injection/focus_snapshot.hpp"
#include "injection/ports.hpp"

namespace zemti {

// The application captured when the recording began (none before and after).
using FocusCell = Cell<std::optional<FocusSnapshot>>;

// How a restore ended: nothing was captured (nothing to do), the captured
// application is active now and gets the keys, or it could not be made so
// (gone, refused, or not active with the keyboard focus in time).
enum class FocusRestore { NothingCaptured, Restored, Failed };

// Replaces the cell's value with the frontmost application (or none).
void capture_focus(FocusService& focus, FocusCell& cell);
// Brings the application of `snapshot` back to the front and waits until it
// is active and its window gets the keys; failures are logged.
FocusRestore restore_focus(FocusService& focus, const std::optional<FocusSnapshot>& snapshot);
// The same for the cell's snapshot, keeping the cell locked for the whole
// call; never changes it.
FocusRestore restore_focus(FocusService& focus, FocusCell& cell);
// Whether keys sent now reach the application of `snapshot`; false when it
// is gone.
bool keys_reach(FocusService& focus, const FocusSnapshot& snapshot);

// Some("id") / None, as the focus log lines write an optional text.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace zemti
