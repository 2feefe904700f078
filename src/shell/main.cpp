#include <csignal>

#include "shell/run.hpp"

int main(int argc, char** argv) {
  // A write past the file-size limit (RLIMIT_FSIZE) fails with EFBIG, and is
  // cleaned up as any failed write is, instead of ending the process.
  std::signal(SIGXFSZ, SIG_IGN);
  zemti::run(argc, argv);
}
