#include "platform/linux/x11/x11_instance_selection.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_includes.hpp"

namespace zemti::x11 {
namespace {

constexpr const char* kContactProperty = "ZEMTI_INSTANCE_CONTACT";
// Owners that come and go between two looks: bounded, each look is a few
// round trips.
constexpr int kLooks = 50;

void on_io_error_exit(Display*, void* lost) { *static_cast<bool*>(lost) = true; }

struct WaitedProperty {
  Window window;
  Atom property;
};

Bool is_property_notify(Display*, XEvent* ev, XPointer arg) {
  const auto* want = reinterpret_cast<const WaitedProperty*>(arg);
  return ev->type == PropertyNotify && ev->xproperty.window == want->window && ev->xproperty.atom == want->property;
}

class InstanceSelection final : public InstanceDisplay {
 public:
  InstanceSelection(std::string display_name, std::string selection)
      : name_(std::move(display_name)), selection_name_(std::move(selection)) {}
  ~InstanceSelection() override { release(); }

  Result<Claim> claim(const std::string& contact) override {
    if (!d_) {
      if (auto opened = open(); !opened) return err(opened.error());
    }
    if (lost_) return err("the connection to the X display was lost");
    if (auto published = publish(contact); !published) return err(published.error());
    for (int look = 0; look < kLooks && !lost_; ++look) {
      Window owner = 0;
      {
        ErrorTrap trap(d_);
        // The look and the take are one step for the server: no other
        // client's request runs between them, so of two starts at once
        // exactly one finds the selection free.
        XGrabServer(d_);
        owner = XGetSelectionOwner(d_, selection_);
        if (owner == 0) XSetSelectionOwner(d_, selection_, window_, time_);
        XUngrabServer(d_);
        // The take is confirmed: a time the server finds too old takes nothing.
        owner = XGetSelectionOwner(d_, selection_);
        if (auto error = trap.sync()) return err("cannot claim " + selection_name_ + ": " + describe(d_, *error));
      }
      if (owner == window_) return Claim{true, {}};
      if (owner == 0) {
        // Our take came too late for the time we gave: a new time, and again.
        if (auto published = publish(contact); !published) return err(published.error());
        continue;
      }
      if (auto theirs = contact_of(owner)) return Claim{false, *theirs};
      // The owner's window went away meanwhile: look again.
    }
    if (lost_) return err("the connection to the X display was lost");
    return err("the owner of " + selection_name_ + " kept changing");
  }

  int watch_fd() override { return d_ && !lost_ ? ConnectionNumber(d_) : -1; }

  Result<Kept> keep(const std::string& contact) override {
    if (!d_ || lost_) return err("the connection to the X display was lost");
    Kept kept = Kept::Held;
    // Events that a round trip below reads are queued without the
    // connection turning readable again: they are handled here as well.
    for (int round = 0; round < kLooks; ++round) {
      bool taken = false;
      // Only our own window's events come on this connection: the property
      // changes of publishing and the selection's being taken.
      while (!lost_ && XPending(d_) > 0) {
        XEvent ev;
        XNextEvent(d_, &ev);
        if (ev.type == SelectionClear && ev.xselectionclear.selection == selection_ &&
            ev.xselectionclear.window == window_) {
          taken = true;
        }
      }
      if (lost_) return err("the connection to the X display was lost");
      if (!taken) return kept;
      auto back = take_back(contact);
      if (!back) return err(back.error());
      if (*back == Kept::Lost) return Kept::Lost;
      kept = Kept::TakenBack;
    }
    return err("the owner of " + selection_name_ + " kept changing");
  }

  void release() override {
    if (!d_) return;
    // Closing the connection gives the selection up and destroys the window.
    // A lost connection cannot be closed safely (nor written to): it is left
    // behind. keep() reads this connection only when it turns readable, so
    // the server's going away is looked for here, without writing.
    if (!lost_ && !server_gone()) XCloseDisplay(d_);
    forget(d_);
    d_ = nullptr;
    window_ = 0;
    lost_ = false;
  }

 private:
  Status open() {
    d_ = XOpenDisplay(name_.empty() ? nullptr : name_.c_str());
    if (!d_) {
      const char* env = std::getenv("DISPLAY");
      const std::string shown = !name_.empty() ? name_ : env ? env : "";
      return err("cannot open the X display \"" + shown + "\"");
    }
    adopt(d_);
    XSetIOErrorExitHandler(d_, on_io_error_exit, &lost_);
    std::string failed;
    {
      ErrorTrap trap(d_);
      selection_ = XInternAtom(d_, selection_name_.c_str(), False);
      contact_atom_ = XInternAtom(d_, kContactProperty, False);
      utf8_ = XInternAtom(d_, "UTF8_STRING", False);
      XSetWindowAttributes attrs{};
      attrs.override_redirect = True;
      attrs.event_mask = PropertyChangeMask;
      window_ = XCreateWindow(d_, DefaultRootWindow(d_), -1, -1, 1, 1, 0, 0, InputOnly, nullptr,
                              CWOverrideRedirect | CWEventMask, &attrs);
      const auto pid = static_cast<unsigned long>(::getpid());
      XChangeProperty(d_, window_, XInternAtom(d_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&pid), 1);
      XStoreName(d_, window_, "zemti instance");
      if (auto error = trap.sync()) failed = "cannot create the instance window: " + describe(d_, *error);
    }
    if (!failed.empty()) {
      release();
      return err(failed);
    }
    return {};
  }

  // The server closed the connection: it hung up, or its end reads as ended.
  // Events waiting to be read are no sign of either.
  bool server_gone() const {
    pollfd p{ConnectionNumber(d_), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    char byte = 0;
    return ::recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  // Writes the contact on our window, and takes the server's time of that
  // change as the time of the claim (a real time, as selection owners give).
  Status publish(const std::string& contact) {
    ErrorTrap trap(d_);
    XChangeProperty(d_, window_, contact_atom_, utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(contact.data()), static_cast<int>(contact.size()));
    WaitedProperty want{window_, contact_atom_};
    XEvent ev;
    XIfEvent(d_, &ev, is_property_notify, reinterpret_cast<XPointer>(&want));
    if (lost_) return err("the connection to the X display was lost");
    time_ = ev.xproperty.time;
    if (auto error = trap.sync()) return err("cannot publish the instance's socket: " + describe(d_, *error));
    return {};
  }

  // After another client took the selection: takes it back, unless it is
  // ours again already, or another instance holds it (an owner that
  // publishes a contact; an instance only ever claims a free selection).
  Result<Kept> take_back(const std::string& contact) {
    // A time of now, later than the other client's take.
    if (auto published = publish(contact); !published) return err(published.error());
    Window owner = 0;
    bool instance = false;
    {
      ErrorTrap trap(d_);
      // The look and the take are one step for the server, as in a claim.
      XGrabServer(d_);
      owner = XGetSelectionOwner(d_, selection_);
      if (owner != 0 && owner != window_) {
        const auto theirs = contact_of(owner);
        instance = theirs && !theirs->empty();
      }
      if (owner != window_ && !instance) XSetSelectionOwner(d_, selection_, window_, time_);
      XUngrabServer(d_);
      if (owner != window_ && !instance) owner = XGetSelectionOwner(d_, selection_);
      if (auto error = trap.sync()) return err("cannot take " + selection_name_ + " back: " + describe(d_, *error));
    }
    if (lost_) return err("the connection to the X display was lost");
    if (instance) return Kept::Lost;
    if (owner != window_) return err("the X server did not give " + selection_name_ + " back");
    return Kept::TakenBack;
  }

  // The contact the owner's window carries; none when the window is gone.
  std::optional<std::string> contact_of(Window owner) {
    ErrorTrap trap(d_);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const int got = XGetWindowProperty(d_, owner, contact_atom_, 0, 64, False, AnyPropertyType, &type, &format, &count,
                                       &after, &data);
    std::string contact;
    if (got == Success && data && format == 8 && after == 0) contact.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    if (trap.sync() || got != Success) return std::nullopt;
    return contact;
  }

  std::string name_;
  Display* d_ = nullptr;
  bool lost_ = false;
  std::string selection_name_;
  Atom selection_ = 0;
  Atom contact_atom_ = 0;
  Atom utf8_ = 0;
  Window window_ = 0;
  Time time_ = 0;
};

}  // namespace

std::string instance_selection_name() { return "ZEMTI_INSTANCE_UID" + std::to_string(::getuid()); }

std::unique_ptr<InstanceDisplay> make_instance_selection(std::string display_name, std::string selection) {
  return std::make_unique<InstanceSelection>(std::move(display_name), std::move(selection));
}

}  // namespace zemti::x11
