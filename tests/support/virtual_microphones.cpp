/*
 * Drives the sound server through the pactl command: command_output spawns a program and collects
 * its standard output, and VirtualMicrophones loads a null sink and a remap source for each
 * microphone, keeping the module numbers pactl prints so each can be unloaded later. The
 * destructor first puts the remembered default source back and then removes what was added, newest
 * first.
 */
#include "support/virtual_microphones.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

extern char** environ;

namespace zemti::testing {

std::optional<std::string> command_output(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action gives the child a plain
  // copy of the write end as its standard output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buf[4096];
    // Reads until end of file, retrying reads cut short by a signal and stopping on any other
    // error.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n > 0)
        out.append(buf, static_cast<std::size_t>(n));
      else if (errno != EINTR)
        break;
    }
  }
  ::close(fds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  // A failed wait or a nonzero exit gives nothing; otherwise every trailing CR and LF is stripped,
  // not just one, so "7\r\n\n" becomes "7".
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

namespace {
bool unload(const std::string& module) {
  // An empty module number means nothing was loaded and counts as failure without running pactl.
  return !module.empty() && command_output({"pactl", "unload-module", module}).has_value();
}
}  // namespace

VirtualMicrophones::~VirtualMicrophones() {
  if (!old_default_.empty()) command_output({"pactl", "set-default-source", old_default_});
  while (!added_.empty()) remove(added_.back().source);
}

bool VirtualMicrophones::add(const std::string& source, const std::string& description) {
  Added a{source, {}, {}};
  auto sink = command_output(
      {"pactl", "load-module", "module-null-sink", "sink_name=" + sink_of(source), "rate=48000", "channels=2"});
  if (!sink) return false;
  // The sink's module number is kept even if the remap fails below, so the recorded entry still
  // lets the destructor unload the sink.
  a.sink_module = *sink;
  auto remap = command_output({"pactl", "load-module", "module-remap-source", "master=" + sink_of(source) + ".monitor",
                               "source_name=" + source,
                               fmt::format("source_properties='device.description=\"{}\"'", description)});
  if (remap) a.source_module = *remap;
  added_.push_back(a);
  // On a remap failure the entry is recorded with an empty source module and the call answers
  // false.
  return remap.has_value();
}

bool VirtualMicrophones::remove(const std::string& source) {
  auto it = std::find_if(added_.begin(), added_.end(), [&](const Added& a) { return a.source == source; });
  if (it == added_.end()) return false;
  // The source first: it records from the sink's monitor.
  const bool ok = (it->source_module.empty() || unload(it->source_module)) && unload(it->sink_module);
  added_.erase(it);
  return ok;
}

bool VirtualMicrophones::set_default_source(const std::string& source) {
  // Only the first call records the server's old default, so after several calls the destructor
  // restores the one from before any of them.
  if (old_default_.empty()) {
    auto old = command_output({"pactl", "get-default-source"});
    if (!old) return false;
    old_default_ = *old;
  }
  return command_output({"pactl", "set-default-source", source}).has_value();
}

}  // namespace zemti::testing
