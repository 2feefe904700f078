#include "platform/linux/x11/x11_connection.hpp"

#include "platform/linux/x11/x11_error_trap.hpp"

namespace zemti::x11 {

namespace {

void on_io_error_exit(Display*, void* user_data) {
  // The connection is gone (server ended): mark it so it gets reopened
  // instead of letting Xlib end the process.
  *static_cast<bool*>(user_data) = true;
}

}  // namespace

Connection::Connection(std::optional<std::string> display_name) : name_(std::move(display_name)) {}

Connection::~Connection() {
  std::lock_guard lock(mu_);
  if (display_ && !(broken_ && *broken_)) XCloseDisplay(display_);
  if (display_) forget(display_);
}

Display* Connection::ensure_open() {
  if (display_ && broken_ && *broken_) {
    // A broken connection cannot be closed safely; it is left behind.
    forget(display_);
    display_ = nullptr;
    atoms_.clear();
  }
  if (!display_) {
    display_ = XOpenDisplay(name_ ? name_->c_str() : nullptr);
    if (display_) {
      adopt(display_);
      broken_ = std::make_shared<bool>(false);
      XSetIOErrorExitHandler(display_, on_io_error_exit, broken_.get());
    }
  }
  return display_;
}

Status Connection::run(const std::function<void(Display*)>& f) {
  std::lock_guard lock(mu_);
  Display* d = ensure_open();
  if (!d) return err("cannot open the X display");
  ErrorTrap trap(d);
  f(d);
  const auto error = trap.sync();
  if (*broken_) return err("the X connection was lost");
  if (error) return err(describe(d, *error));
  return {};
}

Atom Connection::atom(Display* d, const char* name) {
  auto& cache = atoms_;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  Atom a = XInternAtom(d, name, False);
  cache.emplace(name, a);
  return a;
}

std::vector<unsigned long> read_list(Display* d, Window w, Atom property, Atom type) {
  Atom actual_type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actual_type, &format, &count, &after, &data) ==
          Success &&
      data) {
    if (actual_type == type && format == 32) {
      // 32-bit properties come back as longs.
      auto* values = reinterpret_cast<unsigned long*>(data);
      out.assign(values, values + count);
    }
    XFree(data);
  }
  return out;
}

std::optional<unsigned long> read_cardinal(Display* d, Window w, Atom property) {
  auto v = read_list(d, w, property, XA_CARDINAL);
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::optional<Window> read_window(Display* d, Window w, Atom property) {
  auto v = read_list(d, w, property, XA_WINDOW);
  if (v.empty() || v.front() == None) return std::nullopt;
  return static_cast<Window>(v.front());
}

}  // namespace zemti::x11
