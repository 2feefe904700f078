/*
 * Implements the shared test helpers: objects whose destructors undo what their constructors set
 * up (a temporary folder, a log capture hook, an environment variable), the core built over fakes,
 * and free functions that run programs, poll conditions, read and write files and clean up
 * temporary files on signals.
 */
#include "support/test_support.hpp"

#include "app/core.hpp"
#include "common/temp_files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char** environ;

namespace zemti::testing {

TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  // Draws new random names until create_directory reports it made the folder; it returns false
  // when the name already exists, so a clash just costs another try.
  for (;;) {
    path_ = base / ("zemti-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights first so remove_all can enter and delete folders a test left
  // read-only; errors go to ec, so the destructor never throws.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

LogCapture::LogCapture(std::string_view filter) {
  log::set_filter(filter);
  // The hook keeps `this`, so the destructor must remove it before the object goes; records may
  // arrive from other threads, hence the lock.
  log::set_capture(
      [this](const log::Record& r) {
        std::lock_guard lock(mu_);
        records_.push_back(r);
      },
      /*silence_stderr=*/true);
}

LogCapture::~LogCapture() {
  log::set_capture(nullptr);
  // Sets "info" whatever filter was in force before the capture.
  log::set_filter("info");
}

std::vector<log::Record> LogCapture::records() const {
  // Returns a copy taken under the lock, so messages, contains and count scan a snapshot while
  // logging goes on.
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<std::string> LogCapture::messages(std::optional<std::string> target) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    if (!target || r.target == *target) out.push_back(r.message);
  }
  return out;
}

bool LogCapture::contains(log::Level level, std::string_view message) const {
  for (const auto& r : records()) {
    if (r.level == level && r.message == message) return true;
  }
  return false;
}

std::size_t LogCapture::count(std::string_view message) const {
  std::size_t n = 0;
  for (const auto& r : records()) n += r.message == message;
  return n;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, and the destructor then unsets it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TestApp::TestApp() {
  CoreAdapters a;
  a.data_dir = dir.path() / "data";
  a.events = events;
  a.windows = windows;
  a.runtime = std::make_shared<Runtime>(2, 2);
  core = std::make_unique<Core>(std::move(a));
  // app points into core and is valid only while core lives.
  app = &core->app();
}

TestApp::~TestApp() = default;

const AppStateContainer& TestApp::state() const { return core->state; }

int run_command(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers reach into the strings of `args`, which this call owns by value, so they stay
  // valid through the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output goes to /dev/null; standard error stays the test's own.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds bound, std::chrono::milliseconds step) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // The condition is checked before the deadline, so one that already holds succeeds even with a
  // zero bound; with bound 50 ms and step 10 ms it is tried about six times.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_text_file(const std::filesystem::path& p, std::string_view content) {
  // Creates missing parent folders so tests can write nested paths directly.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

namespace {
void remove_and_end(int sig) {
  const int saved = errno;
  remove_marked_temp_files();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;  // when the signal is blocked here, the thread goes on
}
}  // namespace

void remove_temp_files_on_signals() {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::signal(sig, remove_and_end);
}

}  // namespace zemti::testing
