#include "platform/linux/x11/x11_event_wait.hpp"

#include <poll.h>

namespace zemti::x11 {

namespace {

// Milliseconds to `deadline`, rounded up; -1 without one.
int timeout_ms(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

}  // namespace

WaitEnd read_events(Display* d, const EventWait& how, const std::function<bool(XEvent&)>& take) {
  for (;;) {
    if (how.done && how.done()) return WaitEnd::Done;
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (take(ev)) return WaitEnd::Done;
      if (how.done && how.done()) return WaitEnd::Done;
    }
    const int wait = timeout_ms(how.deadline);
    if (wait == 0) return WaitEnd::TimedOut;
    pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {how.wake_fd, POLLIN, 0}};
    if (::poll(fds, how.wake_fd >= 0 ? 2 : 1, wait) > 0 && how.wake_fd >= 0 && (fds[1].revents & POLLIN)) {
      return WaitEnd::Woken;
    }
  }
}

bool sleep_until(std::chrono::steady_clock::time_point when, int wake_fd) {
  for (;;) {
    const int wait = timeout_ms(when);
    if (wait == 0) return true;
    pollfd fd{wake_fd, POLLIN, 0};
    if (::poll(&fd, wake_fd >= 0 ? 1 : 0, wait) > 0) return false;
  }
}

}  // namespace zemti::x11
