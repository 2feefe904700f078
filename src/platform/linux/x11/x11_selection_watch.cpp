#include "platform/linux/x11/x11_selection_watch.hpp"

#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/log.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_event_wait.hpp"

namespace zemti::x11 {
namespace {

constexpr std::string_view kTarget = "zemti_lib::windows";

// The connection is gone (the server ended): noted here, so that the thread
// ends itself instead of Xlib ending the process.
void on_io_error_exit(Display*, void* lost) { static_cast<std::atomic<bool>*>(lost)->store(true); }

}  // namespace

struct SelectionWatch::Impl {
  Display* display = nullptr;
  Atom selection = 0;
  int xfixes_event = 0;  // the XFixes extension's first event type
  Handler on_change;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<bool> lost{false};
  std::atomic<bool> owned{false};  // written on the watch's thread once it runs

  ~Impl() {
    stopping = true;
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    if (display) {
      // A lost connection cannot be closed safely; it is left behind.
      if (!lost) XCloseDisplay(display);
      forget(display);
    }
    if (wake[0] >= 0) ::close(wake[0]);
    if (wake[1] >= 0) ::close(wake[1]);
  }

  bool has_owner() { return XGetSelectionOwner(display, selection) != 0; }

  void run() {
    pthread_setname_np(pthread_self(), "zemti-selwatch");
    // Asleep on the connection until the server sends something or the
    // watch ends; the events at hand are all read before the owner is asked.
    bool changed = false;
    EventWait how;
    how.wake_fd = wake[0];
    how.done = [&] { return stopping || lost || (changed && !XPending(display)); };
    while (!stopping && !lost) {
      const WaitEnd end = read_events(display, how, [&](XEvent& ev) {
        if (ev.type == xfixes_event + XFixesSelectionNotify) changed = true;
        return false;
      });
      if (end == WaitEnd::Woken) {
        char buf[16];
        (void)!::read(wake[0], buf, sizeof buf);
      }
      if (lost || !changed) continue;
      changed = false;
      // The owner now, after every event read so far: a row of changes
      // ends in one answer.
      const bool now = has_owner();
      if (now != owned.exchange(now) && on_change) on_change(now);
    }
    if (lost && !stopping) {
      ZLOG_WARN(kTarget, "The connection to the X display was lost: a selection is no longer followed");
    }
  }
};

SelectionWatch::SelectionWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SelectionWatch::~SelectionWatch() = default;

bool SelectionWatch::owned() const { return impl_->owned.load(); }

Result<std::unique_ptr<SelectionWatch>> SelectionWatch::open(const std::string& display_name, const std::string& prefix,
                                                             Handler on_change) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
  if (!impl->display) return err("cannot open the X display");
  adopt(impl->display);
  XSetIOErrorExitHandler(impl->display, on_io_error_exit, &impl->lost);
  int error_base = 0;
  if (!XFixesQueryExtension(impl->display, &impl->xfixes_event, &error_base)) {
    return err("the X server has no XFixes extension");
  }
  const std::string name = prefix + std::to_string(DefaultScreen(impl->display));
  impl->selection = XInternAtom(impl->display, name.c_str(), False);
  impl->on_change = std::move(on_change);
  {
    ErrorTrap trap(impl->display);
    // Asked for first, so that no change after the look below goes untold.
    XFixesSelectSelectionInput(impl->display, DefaultRootWindow(impl->display), impl->selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    impl->owned = impl->has_owner();
    if (auto error = trap.sync()) return err("cannot follow " + name + ": " + describe(impl->display, *error));
  }
  if (::pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return err("cannot create the wake pipe");
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->run(); });
  return std::unique_ptr<SelectionWatch>(new SelectionWatch(std::move(impl)));
}

}  // namespace zemti::x11
