#include "platform/linux/x11/x11_error_trap.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "common/log.hpp"

namespace zemti::x11 {

namespace {

constexpr std::string_view kTarget = "zemti_lib::x11";

struct Watched {
  bool adopted = false;
  ErrorTrap::State* innermost = nullptr;
};

std::mutex g_mu;
std::map<Display*, Watched> g_displays;  // guarded by g_mu
std::atomic<XErrorHandler> g_previous{nullptr};
std::atomic<XIOErrorHandler> g_previous_io{nullptr};

int on_error(Display* d, XErrorEvent* e) {
  std::unique_lock lock(g_mu);
  auto it = g_displays.find(d);
  if (it == g_displays.end()) {
    lock.unlock();
    XErrorHandler previous = g_previous.load();
    return previous ? previous(d, e) : 0;
  }
  for (ErrorTrap::State* t = it->second.innermost; t; t = t->outer) {
    if (e->serial >= t->first_serial) {
      if (!t->error) t->error = XError{e->error_code, e->request_code, e->serial};
      return 0;
    }
  }
  lock.unlock();
  // Nothing waits for this one (an event loop read it, or it predates every
  // trap): only a bug of ours can cause it, and it must not end the process.
  ZLOG_WARN(kTarget, "X error {} of request {} (serial {}) outside a checked call", static_cast<int>(e->error_code),
            static_cast<int>(e->request_code), e->serial);
  return 0;
}

// A lost connection. On a display of ours it returns, so that Xlib goes on
// to the display's own exit handler (each adapter sets one that notes the
// loss) instead of ending the process; any other display's loss goes to the
// handler that was there before.
int on_io_error(Display* d) {
  {
    std::lock_guard lock(g_mu);
    auto it = g_displays.find(d);
    if (it != g_displays.end() && it->second.adopted) return 0;
  }
  // A toolkit's display (Qt's): its handler ends the process, and the
  // program winds down on the way out.
  ZLOG_ERROR(kTarget, "The connection to the X display was lost");
  XIOErrorHandler previous = g_previous_io.load();
  return previous ? previous(d) : 0;
}

// Sets our handler. Setting it again is a no-op swap, so it is never absent
// for a moment; doing it at every trap also takes it back from a toolkit that
// set its own at start-up (whose handler then gets the errors that are not
// ours).
void install() {
  XErrorHandler previous = XSetErrorHandler(on_error);
  if (previous != on_error) g_previous.store(previous);
  XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
  if (previous_io != on_io_error) g_previous_io.store(previous_io);
}

}  // namespace

std::string describe(Display* d, const XError& e) {
  char text[256] = {0};
  XGetErrorText(d, e.code, text, sizeof text);
  return std::string(text) + " (request " + std::to_string(e.request) + ")";
}

void adopt(Display* d) {
  install();
  std::lock_guard lock(g_mu);
  g_displays[d].adopted = true;
}

void forget(Display* d) {
  std::lock_guard lock(g_mu);
  g_displays.erase(d);
}

ErrorTrap::ErrorTrap(Display* d) : d_(d) {
  install();
  state_.first_serial = NextRequest(d);
  std::lock_guard lock(g_mu);
  Watched& w = g_displays[d];
  state_.outer = w.innermost;
  w.innermost = &state_;
}

ErrorTrap::~ErrorTrap() {
  if (LastKnownRequestProcessed(d_) + 1 < NextRequest(d_)) XSync(d_, False);
  std::lock_guard lock(g_mu);
  auto it = g_displays.find(d_);
  if (it == g_displays.end()) return;
  it->second.innermost = state_.outer;
  if (!it->second.adopted && !state_.outer) g_displays.erase(it);
}

std::optional<XError> ErrorTrap::sync() {
  XSync(d_, False);
  std::lock_guard lock(g_mu);
  return state_.error;
}

}  // namespace zemti::x11
