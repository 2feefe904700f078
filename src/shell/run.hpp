#pragma once

namespace zemti {

// The whole life of the process: start-up, the shell's event loop, the exit.
// Does not return.
[[noreturn]] void run(int argc, char** argv);

}  // namespace zemti
