// A stand-in for the application in the updater's tests. Its version is the
// text after a stamp in its own executable file, so a copy with the stamp
// edited is a "new version" of it.
//
//   update_probe <log>   appends "<version> <pid>" to <log>; the version it was
//                        built with then waits for "relaunch" on standard input
//                        and starts itself again the way the application does;
//                        any other version just exits.
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <string>

#include "support/update_probe_stamp.hpp"
#include "update/relaunch.hpp"

// Kept in the file as it stands, so the tests can find and edit it.
[[gnu::used]] static const char kStamp[] = ZEMTI_PROBE_STAMP "0.1.13\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0";

int main(int argc, char** argv) {
  auto launch = zemti::current_launch_command();  // before an update can replace the file
  if (argc != 2 || !launch) return 2;
  std::ifstream self("/proc/self/exe", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
  auto version = zemti::testing::probe_version(bytes);
  if (version.empty()) return 3;
  {
    std::ofstream log(argv[1], std::ios::app);
    log << version << ' ' << getpid() << '\n';
  }
  if (version != "0.1.13") return 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "relaunch") return zemti::start_process(*launch) ? 0 : 4;
  }
  return 5;
}
