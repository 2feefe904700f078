#pragma once
// Reading an X connection until something is seen, a deadline passes or the
// program asks the wait to end.
#include "platform/linux/x11/x11_includes.hpp"

#include <chrono>
#include <functional>
#include <optional>

namespace zemti::x11 {

enum class WaitEnd { Done, TimedOut, Woken };

struct EventWait {
  // Stop waiting at this time; none: no limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Readable: the wait ends with Woken (the descriptor is left as it is).
  int wake_fd = -1;
  // Asked before each sleep: true ends the wait with Done (a flag set by an
  // event handler or another thread).
  std::function<bool()> done;
};

// Hands every event of `d` to `take`, in order, until `take` returns true
// (Done), `how.done` says so, the deadline passes (TimedOut) or `how.wake_fd`
// becomes readable (Woken). Sleeps on the connection in between.
WaitEnd read_events(Display* d, const EventWait& how, const std::function<bool(XEvent&)>& take);

// Sleeps until `when` or until `wake_fd` becomes readable (false).
bool sleep_until(std::chrono::steady_clock::time_point when, int wake_fd);

}  // namespace zemti::x11
