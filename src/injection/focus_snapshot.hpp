#pragma once
#include <sys/types.h>
#include <optional>
#include <string>

namespace zemti {

// The application that had the focus when a recording began: its process id
// (always present once captured) and, where the platform has one, its bundle
// identifier (on X11 the window's WM_CLASS).
struct FocusSnapshot {
  std::optional<pid_t> pid;
  std::optional<std::string> bundle_id;
  bool operator==(const FocusSnapshot&) const = default;
};

}  // namespace zemti
