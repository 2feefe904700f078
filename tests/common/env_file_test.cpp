/*
 * Tests the env file loader. It covers how one line splits into key and value, and the order in
 * which the process environment and several .env files fill variables. It also covers the quiet
 * handling of missing files, and the owner, type, size and encoding checks that decide whether a
 * file is read at all. Each test writes files into a temporary folder, resets variables with
 * ScopedEnv, and reads the outcome from the environment and from captured log records.
 */
#include "common/env_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>

#include "support/test_support.hpp"

namespace zemti {
namespace {

using testing::ScopedEnv;
using testing::write_text_file;

TEST(EnvFile, LineParsing) {
  using KV = std::optional<std::pair<std::string, std::string>>;
  auto kv = [](const char* k, const char* v) { return KV(std::make_pair(std::string(k), std::string(v))); };
  // The line splits at the first equals sign and both sides are trimmed. Outer double quotes go,
  // and so do single quotes directly inside them. Outer single quotes keep inner double quotes,
  // and an unpaired quote is dropped. # and export stay as text, and a trailing carriage return is
  // removed. Comments, lines with no key, blank lines and lines holding a NUL yield nothing.
  const std::pair<std::string, KV> cases[] = {
      {"KEY=value", kv("KEY", "value")},
      {"  KEY  =  value  ", kv("KEY", "value")},
      {"KEY=\"quoted\"", kv("KEY", "quoted")},
      {"KEY='single'", kv("KEY", "single")},
      {"KEY=\"'both'\"", kv("KEY", "both")},
      {"KEY='\"kept\"'", kv("KEY", "\"kept\"")},
      {"KEY=\"unpaired", kv("KEY", "unpaired")},
      {"KEY=a=b=c", kv("KEY", "a=b=c")},
      {"KEY=value # not a comment", kv("KEY", "value # not a comment")},
      {"KEY=", kv("KEY", "")},
      {"export KEY=v", kv("export KEY", "v")},
      {"KEY=v\r", kv("KEY", "v")},
      {"# comment=1", std::nullopt},
      {"no equals sign", std::nullopt},
      {"=value", std::nullopt},
      {"   ", std::nullopt},
      {std::string("KEY=a\0b", 7), std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parse_env_line(line), want) << line;
}

// Runs the loader from a working directory inside a temporary tree:
//   root/.env, root/work/.env, data/.env
TEST(EnvFile, PrecedenceEnvironmentThenFilesInOrder) {
  testing::TempDir dir;
  auto work = dir.path() / "root" / "work";
  auto data = dir.path() / "data";
  write_text_file(work / ".env", "ZT_A=from-work\nZT_EMPTY=from-work\n=skipped\nZT_B=from-work\n");
  write_text_file(dir.path() / "root" / ".env", "ZT_A=from-parent\nZT_C=from-parent\n");
  write_text_file(data / ".env", "ZT_C=from-data\nZT_D=from-data\n");
  // Every variable the files set is unset first, while ZT_EMPTY is set to an empty string; its
  // expected value shows that an existing variable, even an empty one, is not overwritten.
  ScopedEnv a("ZT_A", std::nullopt), b("ZT_B", std::nullopt), c("ZT_C", std::nullopt), d("ZT_D", std::nullopt);
  ScopedEnv empty("ZT_EMPTY", "");
  auto old = std::filesystem::current_path();
  // The loader finds .env in the working directory and its parent, so the test moves into
  // root/work and restores the old directory right after loading.
  std::filesystem::current_path(work);
  testing::LogCapture logs;
  load_env_files(data);
  std::filesystem::current_path(old);

  EXPECT_STREQ(getenv("ZT_A"), "from-work");
  EXPECT_STREQ(getenv("ZT_B"), "from-work");
  // ZT_A and ZT_C each appear in two files, and the earlier file wins both times. So the first
  // file to set a variable keeps it, and later files fill only what is still unset.
  EXPECT_STREQ(getenv("ZT_C"), "from-parent");
  EXPECT_STREQ(getenv("ZT_D"), "from-data");
  EXPECT_STREQ(getenv("ZT_EMPTY"), "");
  // The log names the two relative files as found from the working directory, then the data file
  // by its full path, in load order.
  EXPECT_EQ(logs.messages("zemti_lib"),
            (std::vector<std::string>{"Loaded env file from .env", "Loaded env file from ../.env",
                                      "Loaded env file from " + (data / ".env").string()}));
}

TEST(EnvFile, MissingAndEmptyFiles) {
  testing::TempDir dir;
  testing::LogCapture logs;
  // A missing file and a dangling link both pass without any log record, while an existing empty
  // file is still reported as loaded.
  load_env_file(dir / "missing");
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  load_env_file(dir / "dangling");
  EXPECT_TRUE(logs.records().empty());

  write_text_file(dir / "empty", "");
  load_env_file(dir / "empty");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loaded env file from " + (dir / "empty").string()));
}

// Only a regular file of ours (or root's) that nobody else may write is read,
// also through links of ours; anything else is skipped with one warning that
// says why, and sets nothing. Nothing waits on a FIFO.
TEST(EnvFile, OnlyFilesOfOursThatNobodyElseCanWriteAreRead) {
  namespace fs = std::filesystem;
  constexpr uid_t kOther = 65534;
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const fs::path& at, const fs::path& dir)> make;
    const char* reason;  // nullptr: read
    bool needs_root = false;
  };
  auto file = [](const fs::path& p, mode_t mode, std::string_view text = "ZT_TRUST=set\n") {
    write_text_file(p, text);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  auto give = [](const fs::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0); };
  // Each case makes .env in a fresh folder. A reason of nullptr means the file must be read;
  // otherwise reason is the exact text of the single expected warning. Modes 0664 and 0646 add
  // group or other write bits. A link is judged by its own owner and by its target.
  const Case cases[] = {
      {"ours, 0600", [&](const fs::path& p, const fs::path&) { file(p, 0600); }, nullptr},
      {"ours, 0644", [&](const fs::path& p, const fs::path&) { file(p, 0644); }, nullptr},
      {"a link of ours to a file of ours",
       [&](const fs::path& p, const fs::path& d) {
         file(d / "real", 0600);
         fs::create_symlink("real", p);
       },
       nullptr},
      {"writable by the group", [&](const fs::path& p, const fs::path&) { file(p, 0664); }, "writable by others"},
      {"writable by everybody", [&](const fs::path& p, const fs::path&) { file(p, 0646); }, "writable by others"},
      {"another user's",
       [&](const fs::path& p, const fs::path&) {
         file(p, 0644);
         give(p);
       },
       "owned by another user", true},
      {"a link of ours to another user's file",
       [&](const fs::path& p, const fs::path& d) {
         file(d / "theirs", 0644);
         give(d / "theirs");
         fs::create_symlink(d / "theirs", p);
       },
       "owned by another user", true},
      {"another user's link to a file of ours",
       [&](const fs::path& p, const fs::path& d) {
         file(d / "ours", 0600);
         fs::create_symlink(d / "ours", p);
         give(p);
       },
       "a link owned by another user", true},
      {"a FIFO", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to a device", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
       "not a regular file"},
      {"a folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, "not a regular file"},
      {"past the bound",
       [&](const fs::path& p, const fs::path&) { file(p, 0600, "ZT_TRUST=set\n" + std::string(64 * 1024, '#')); },
       "larger than 64 KiB"},
      {"not UTF-8", [&](const fs::path& p, const fs::path&) { file(p, 0600, "ZT_TRUST=caf\xe9\n"); }, "not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file away with lchown to kOther needs root, so these cases are skipped otherwise.
    if (c.needs_root && !root) continue;  // only root can give a file away
    testing::TempDir dir;
    const fs::path path = dir / ".env";
    c.make(path, dir.path());
    ScopedEnv var("ZT_TRUST", std::nullopt);
    testing::LogCapture logs;
    // Loading runs on another thread so a loader that blocks on opening the FIFO cannot hang the
    // test. After 10 seconds the test opens the FIFO for writing to release the loader, then
    // records a failure.
    auto loading = std::async(std::launch::async, [&] { load_env_file(path); });
    if (loading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Held by the FIFO: a writer that comes and goes lets it go on.
      const int fd = ::open(path.c_str(), O_WRONLY);
      if (fd >= 0) ::close(fd);
      loading.wait();
      ADD_FAILURE() << "waited on the file";
    }
    if (!c.reason) {
      EXPECT_STREQ(getenv("ZT_TRUST"), "set");
      EXPECT_EQ(logs.messages(), std::vector<std::string>{"Loaded env file from " + path.string()});
    } else {
      EXPECT_EQ(getenv("ZT_TRUST"), nullptr);
      // Comparing the whole message list proves there is exactly one record and that nothing was
      // reported as loaded; the next line checks that it is a warning.
      EXPECT_EQ(logs.messages(), std::vector<std::string>{"Skipped the env file " + path.string() + ": " + c.reason});
      EXPECT_TRUE(logs.contains(log::Level::Warn, "Skipped the env file " + path.string() + ": " + c.reason));
    }
  }
}

}  // namespace
}  // namespace zemti
