// Our temporary files and the ending of the process: whenever the removal
// runs, a file being made is either removed or never made, and a file that
// is not ours is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "common/temp_files.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

int open_exclusive(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  return fd >= 0 ? fd : -errno;
}

// Runs `body` in a child process whose termination signals remove the marked
// files (as the program's wind-down does); its exit code, or 128 + the signal.
int in_child(const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    testing::remove_temp_files_on_signals();
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TempFiles, TheEndingNeverLeavesAFileBeingMade) {
  struct Case {
    const char* what;
    std::function<int(const fs::path&)> body;  // in the child
    int status;
  };
  const Case cases[] = {
      {"a signal on the making thread right after the file was made",
       [](const fs::path& path) {
         TempFileMark mark;
         const int fd = mark.make(path, [&] {
           const int made = open_exclusive(path);
           ::raise(SIGTERM);
           return made;
         });
         return fd >= 0 ? 0 : 3;
       },
       128 + SIGTERM},
      {"the removal on another thread while the file is being made, then the end",
       [](const fs::path& path) {
         std::atomic<bool> made{false};
         std::thread ending([&] {
           while (!made) std::this_thread::sleep_for(1ms);
           remove_marked_temp_files();
           ::_exit(0);  // the wind-down ends the process at once
         });
         TempFileMark mark;
         (void)mark.make(path, [&] {
           const int fd = open_exclusive(path);
           made = true;
           // Held until the removal has begun (it refuses new files from
           // then on), so that it finds this one still being made.
           for (TempFileMark probe; probe.make(path.parent_path() / "probe", [] { return -EEXIST; }) != -ECANCELED;)
             std::this_thread::sleep_for(1ms);
           return fd;
         });
         ending.join();
         return 3;
       },
       0},
      {"a file asked for after the removal",
       [](const fs::path& path) {
         remove_marked_temp_files();
         TempFileMark mark;
         return mark.make(path, [&] { return open_exclusive(path); }) == -ECANCELED ? 0 : 3;
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path path = dir / ".settings.json.1.0.00000000.tmp";
    EXPECT_EQ(in_child([&] { return c.body(path); }), c.status);
    EXPECT_EQ(listing(dir.path()), std::set<std::string>{});
  }
}

// A name that was there before is someone else's: not made, not removed.
TEST(TempFiles, AFileThatWasThereIsLeftAlone) {
  testing::TempDir dir;
  const fs::path path = dir / "theirs.partial";
  testing::write_text_file(path, "theirs");
  EXPECT_EQ(in_child([&] {
              TempFileMark mark;
              const int fd = mark.make(path, [&] { return open_exclusive(path); });
              remove_marked_temp_files();
              return fd == -EEXIST ? 0 : 3;
            }),
            0);
  EXPECT_EQ(testing::read_text_file(path), "theirs");
}

}  // namespace
}  // namespace zemti
