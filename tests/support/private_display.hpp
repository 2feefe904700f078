#pragma once
// A display of a test program's own: Xvfb + a window manager, started by
// scripts/lib/private-display and stopped when this object goes away or the
// program ends (the script waits on a pipe that only this program holds).
#include <sys/types.h>

#include <string>

namespace zemti::testing {

class PrivateDisplay {
 public:
  // Starts the display and waits (bounded) until it and its window manager are up.
  PrivateDisplay();
  ~PrivateDisplay();
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  bool ok() const { return !name_.empty(); }
  // The display's name (":N"); empty when it did not start.
  const std::string& name() const { return name_; }
  // Its window manager's process id, in decimal; empty when unknown.
  const std::string& wm_pid() const { return wm_pid_; }

 private:
  pid_t pid_ = -1;
  int to_script_ = -1;
  std::string name_;
  std::string wm_pid_;
};

}  // namespace zemti::testing
