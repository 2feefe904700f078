#pragma once
// X protocol errors of the whole process. Xlib reports them through one
// process-wide handler, called on whichever thread reads the error; the
// handler here is the only one the adapters use, and it sorts each error by
// its display and request serial:
// - a display inside an ErrorTrap: the error is recorded for that trap when
//   it comes from a request made since the trap began;
// - another display this process opened for an adapter (see adopt): logged;
// - any other display: passed on to the handler that was there before.
// So no adapter swaps the handler, and an error never ends the process.
// A lost connection (the server went away) is sorted the same way: on an
// adopted display it goes to the display's own exit handler
// (XSetIOErrorExitHandler, set by each adapter), never ending the process;
// on any other display to the handler that was there before.
#include "platform/linux/x11/x11_includes.hpp"

#include <optional>
#include <string>

namespace zemti::x11 {

struct XError {
  int code = 0;
  unsigned char request = 0;  // major opcode of the failed request
  unsigned long serial = 0;
};

// "BadAccess (attempt to access private resource denied) (request 33)".
std::string describe(Display* d, const XError& e);

// Marks a display as one of the adapters' own: its errors outside a trap are
// logged instead of going to the previous handler. forget() once the display
// is closed.
void adopt(Display* d);
void forget(Display* d);

// Collects the errors of the requests made on `d` during its lifetime. Traps
// on one display may nest (the innermost one whose requests failed gets the
// error); the display is used from one thread at a time, as Xlib requires of
// the code between a request and its error.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d);
  // Waits for the server to have handled the trap's requests first, so that
  // their errors never arrive after it.
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits for the server to have handled every request so far; the first
  // error of a request made since the trap began, if any.
  std::optional<XError> sync();

  struct State {
    unsigned long first_serial = 0;
    std::optional<XError> error;
    State* outer = nullptr;
  };

 private:
  Display* d_;
  State state_;
};

}  // namespace zemti::x11
