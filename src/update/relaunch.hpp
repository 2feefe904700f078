#pragma once
// Starting the program again: the executable's path and the arguments it was
// started with, taken while the process starts (an installed update replaces
// the file, after which the kernel no longer names it), and a way to start a
// new process from them.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace zemti {

struct LaunchCommand {
  std::filesystem::path executable;
  std::vector<std::string> args;  // args[0] is the name the program was started under
};

// This process's executable and arguments, read from /proc/self.
Result<LaunchCommand> current_launch_command();

// Starts `command` as a new process with this process's environment, signal
// handlers at their defaults and no signal blocked, and does not wait for it.
// The caller ends its own process afterwards.
Result<pid_t> start_process(const LaunchCommand& command);

}  // namespace zemti
