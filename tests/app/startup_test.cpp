#include "app/startup.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "app/core.hpp"
#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(Startup, LogsReadsTheDataFolderEnvAndRegistersTheState) {
  testing::TempDir dir;
  testing::write_text_file(dir / "data" / ".env", "ZT_STARTUP_KEY=from-data\n");
  testing::ScopedEnv key("ZT_STARTUP_KEY", std::nullopt);
  testing::ScopedEnv data("ZEMTI_DATA_DIR", (dir / "data").string());
  testing::LogCapture logs;
  auto core = start_core({});
  EXPECT_EQ(logs.messages("zemti_lib").front(), "Zemti starting up…");
  EXPECT_STREQ(getenv("ZT_STARTUP_KEY"), "from-data");
  EXPECT_EQ(core->app().data_dir(), std::optional(dir / "data"));
  EXPECT_EQ(core->state.status->read(), DictationStatus::Idle);
  EXPECT_EQ(core->state.http_client->config().user_agent, std::optional<std::string>("zemti-app"));
}

// A pid that no process has: that of a child that has ended.
pid_t ended_pid() {
  pid_t pid = ::fork();
  if (pid < 0) std::abort();  // no pid to give
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Temporary files of saves and updates left by an earlier run are removed at
// start; files of a running writer and other names stay.
TEST(Startup, RemovesTheTemporaryFilesAnEarlierRunLeft) {
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto app = dir / "app";
  const std::string dead = std::to_string(ended_pid());
  const std::string live = std::to_string(::getppid());
  const std::vector<std::string> stale_data = {
      ".settings.json." + dead + ".0.0a1b2c3d.tmp",
      ".dictionary.json." + dead + ".12.ffffffff.tmp",
      ".snippets.json." + dead + ".3.00000000.tmp",
  };
  const std::string stale_update = ".zemti.update-" + dead + "-9e8d7c6b";
  const std::string old_live = ".settings.json." + live + ".1.12345678.tmp";  // written to long ago
  const std::vector<std::string> kept_data = {
      ".settings.json." + live + ".0.0a1b2c3d.tmp",  // being written by a running process
      ".settings.json." + dead + ".0.0a1b2c3.tmp",   // not our pattern: 7 hex digits
      ".settings.json." + dead + ".x.0a1b2c3d.tmp",
      ".notes.json." + dead + ".0.0a1b2c3d.tmp",
      "settings.json." + dead + ".0.0a1b2c3d.tmp",
      "dictionary.json",
      "models",
  };
  const std::vector<std::string> kept_app = {
      ".zemti.update-" + live + "-9e8d7c6b",
      ".other.update-" + dead + "-9e8d7c6b",
      ".zemti.update-" + dead + "-9e8d7c6",
      "zemti",
  };
  for (const auto& n : stale_data) testing::write_text_file(data / n, "{}");
  for (const auto& n : kept_data) testing::write_text_file(data / n, "{}");
  testing::write_text_file(data / old_live, "{}");
  std::filesystem::last_write_time(data / old_live,
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  testing::write_text_file(app / stale_update, "partial package");
  for (const auto& n : kept_app) testing::write_text_file(app / n, "x");

  CoreAdapters adapters;
  adapters.data_dir = data;
  UpdaterConfig updater;
  updater.executable = app / "zemti";
  adapters.updater = updater;
  testing::LogCapture logs;
  auto core = start_core(std::move(adapters));

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(names_in(data), sorted(kept_data));
  EXPECT_EQ(names_in(app), sorted(kept_app));
  const auto lines = logs.messages("zemti_lib");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& m) { return m.starts_with("Removed a temporary file left by"); }),
            5);
}

// A data folder of ours that others may enter (an earlier version made it
// 0755) is made private at start; one that is private already, one reached
// through a link and one of another user are left as they are.
TEST(Startup, MakesOurDataFolderPrivate) {
  struct Case {
    const char* label;
    mode_t mode;
    bool link = false;
    bool theirs = false;
    mode_t expected;
  };
  const Case cases[] = {
      {"open to everybody", 0755, false, false, 0700}, {"open to the group", 0770, false, false, 0700},
      {"private", 0700, false, false, 0700},           {"through a link", 0755, true, false, 0755},
      {"another user's", 0755, false, true, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.theirs && ::geteuid() != 0) continue;  // only root can give a folder away
    testing::TempDir dir;
    const auto real = dir / "real";
    std::filesystem::create_directories(real);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    if (c.theirs) {
      ASSERT_EQ(::chown(real.c_str(), 65534, 65534), 0);
    }
    const auto data = c.link ? dir / "data" : real;
    if (c.link) std::filesystem::create_directory_symlink(real, data);
    CoreAdapters adapters;
    adapters.data_dir = data;
    testing::LogCapture logs;
    auto core = start_core(std::move(adapters));
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    const auto lines = logs.messages("zemti_lib");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& m) { return m.starts_with("Made "); }),
              c.expected != c.mode ? 1 : 0);
  }
}

// Under a file-size limit, the copy of an unreadable settings file fails and
// is cleaned up instead of ending the process: it leaves neither a partial
// copy nor a changed file, and saves are refused while the file stays.
TEST(Startup, AWritePastTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
  testing::TempDir dir;
  const auto data = dir / "data";
  const std::string unreadable = "{\"settings\": " + std::string(64 * 1024, 'x');
  testing::write_text_file(data / "settings.json", unreadable);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // As the executable's main does: the write fails instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    CoreAdapters adapters;
    adapters.data_dir = data;
    auto core = start_core(std::move(adapters));
    log::set_filter("off");
    rlimit small{16 * 1024, 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(10);
    (void)core->settings.current();  // the copy is tried here
    auto saved = core->settings.save(default_settings());
    ::_exit(!saved.ok() && saved.error().find("File too large") != std::string::npos ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(names_in(data), std::vector<std::string>{"settings.json"});
  EXPECT_EQ(testing::read_text_file(data / "settings.json"), unreadable);
}

}  // namespace
}  // namespace zemti
