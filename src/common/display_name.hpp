#pragma once
// One rule for naming an X display in the names of files kept per display,
// so that every spelling of DISPLAY that reaches one server names the same
// files.
#include <string>
#include <string_view>

namespace zemti {

// DISPLAY as a file name part. The screen number is dropped (":1" and ":1.0"
// are one display), and a display reached through the local socket is named
// by its number alone: ":1", "unix:1", "unix/:1" and "local/host:1" are all
// "_1". A display reached over the network keeps its host ("host:10.2" is
// "host_10"; "localhost:10" is such a display, often one a remote shell
// forwards). Characters other than letters, digits, "." and "-" become "_";
// "none" without a display.
std::string display_key(std::string_view display);

}  // namespace zemti
