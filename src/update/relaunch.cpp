/*
 * Records how this process was started and starts it again. The executable path comes from the
 * /proc/self/exe link and the arguments from the NUL-separated /proc/self/cmdline, and
 * start_process turns that command into an argv for posix_spawn without waiting for the child.
 */
#include "update/relaunch.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/file_io.hpp"

extern char** environ;

namespace zemti {

Result<LaunchCommand> current_launch_command() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err(fmt::format("Could not find this program's executable: {}", ec.message()));
  auto cmdline = read_file("/proc/self/cmdline");
  if (!cmdline) return err(cmdline.error());
  LaunchCommand cmd{std::move(exe), {}};
  std::string_view rest = *cmdline;
  // cmdline ends in a NUL, so "zemti\0--x\0" gives "zemti" and "--x" and no empty last argument; a
  // text without a final NUL keeps its tail through the npos branch.
  while (!rest.empty()) {
    auto nul = rest.find('\0');
    cmd.args.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  if (cmd.args.empty()) cmd.args.push_back(cmd.executable.string());
  return cmd;
}

Result<pid_t> start_process(const LaunchCommand& command) {
  std::vector<char*> argv;
  // Room for the executable name, which stands in as argv[0] when there are no args, and for the
  // terminating null.
  argv.reserve(command.args.size() + 2);
  std::string exe = command.executable.string();
  if (command.args.empty()) argv.push_back(exe.data());
  for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    return err(fmt::format("Could not restart: {}", std::strerror(e)));
  }
  // The child gets an empty signal mask and every signal at its default action, so signals this
  // process blocks or ignores do not carry over into it.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int e = posix_spawn(&pid, exe.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (e != 0) return err(fmt::format("Could not restart {}: {}", exe, std::strerror(e)));
  return pid;
}

}  // namespace zemti
