#pragma once
// One Xlib connection shared by the X11 adapters. Every use is serialised and
// runs under an error trap (x11_error_trap.hpp), so an X error (a window that
// vanished meanwhile) becomes an error value instead of ending the process; a
// lost connection is reopened on the next use.
#include "platform/linux/x11/x11_includes.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zemti::x11 {

class Connection {
 public:
  // `display_name` none: the DISPLAY variable.
  explicit Connection(std::optional<std::string> display_name = std::nullopt);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The display this connection opens; none: the DISPLAY variable.
  const std::optional<std::string>& display_name() const { return name_; }

  // Runs `f` with the display, then waits for the server to have handled every
  // request; the first X error raised meanwhile turns into an error text.
  Status run(const std::function<void(Display*)>& f);

  // Interns (and caches) an atom; only inside run().
  Atom atom(Display* d, const char* name);

 private:
  Display* ensure_open();
  std::mutex mu_;
  std::optional<std::string> name_;
  Display* display_ = nullptr;
  std::shared_ptr<bool> broken_;
  std::map<std::string, Atom> atoms_;
};

// Window properties, read inside run(); none when absent.
std::optional<unsigned long> read_cardinal(Display* d, Window w, Atom property);
std::optional<Window> read_window(Display* d, Window w, Atom property);
std::vector<unsigned long> read_list(Display* d, Window w, Atom property, Atom type);

}  // namespace zemti::x11
