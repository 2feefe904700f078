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

// Replaces the cell's value with the frontmost application (or none).
void capture_focus(FocusService& focus, FocusCell& cell);
// Brings the captured application back to the front. Keeps the cell locked
// for the whole call; never changes it; failures are only logged.
void restore_focus(FocusService& focus, FocusCell& cell);

// Some("id") / None, as the focus log lines write an optional text.
std::string debug_optional(const std::optional<std::string>& value);

}  // namespace zemti
