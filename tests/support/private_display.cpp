#include "support/private_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace zemti::testing {

PrivateDisplay::PrivateDisplay() {
  // Both ends on this side close on exec: no other child holds the script's
  // standard input open once this program has gone.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  const std::string script = ZEMTI_PRIVATE_DISPLAY_SCRIPT;
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()), nullptr};
  const int rc = posix_spawn(&pid_, "/bin/bash", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_script_ = in[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out[0]);
    return;
  }
  // Its first line, or nothing when the script gave up (its message is on
  // standard error, which it shares with this program).
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  // "DISPLAY=:N ZEMTI_WM_PID=P"
  const std::string prefix = "DISPLAY=", wm = " ZEMTI_WM_PID=";
  const auto nl = got.find('\n');
  if (got.rfind(prefix, 0) != 0 || nl == std::string::npos) return;
  const std::string line = got.substr(0, nl);
  const auto at = line.find(wm);
  name_ = line.substr(prefix.size(), at == std::string::npos ? std::string::npos : at - prefix.size());
  if (at != std::string::npos) wm_pid_ = line.substr(at + wm.size());
}

PrivateDisplay::~PrivateDisplay() {
  if (to_script_ >= 0) ::close(to_script_);
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
}

}  // namespace zemti::testing
