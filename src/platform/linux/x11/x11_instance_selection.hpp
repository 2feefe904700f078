#pragma once
// The display's side of the one-instance rule on X11: a selection of the
// user's own, "ZEMTI_INSTANCE_UID<uid>", owned through a small unmapped
// window on a connection kept open for the whole run. The owner's window
// carries the name of its local socket in the property
// "ZEMTI_INSTANCE_CONTACT". The server drops the selection when the owner's
// connection closes, however its process ended.
#include <memory>
#include <string>

#include "common/single_instance.hpp"

namespace zemti::x11 {

// The selection's name for the user running this process.
std::string instance_selection_name();

// `display_name` empty: the DISPLAY variable. The connection is opened by
// the first claim. `selection` is another name for tests.
std::unique_ptr<InstanceDisplay> make_instance_selection(std::string display_name,
                                                         std::string selection = instance_selection_name());

}  // namespace zemti::x11
