#include "common/env_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_support.hpp"

namespace zemti {
namespace {

using testing::ScopedEnv;
using testing::write_text_file;

TEST(EnvFile, LineParsing) {
  using KV = std::optional<std::pair<std::string, std::string>>;
  auto kv = [](const char* k, const char* v) { return KV(std::make_pair(std::string(k), std::string(v))); };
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
  ScopedEnv a("ZT_A", std::nullopt), b("ZT_B", std::nullopt), c("ZT_C", std::nullopt), d("ZT_D", std::nullopt);
  ScopedEnv empty("ZT_EMPTY", "");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(work);
  testing::LogCapture logs;
  load_env_files(data);
  std::filesystem::current_path(old);

  EXPECT_STREQ(getenv("ZT_A"), "from-work");
  EXPECT_STREQ(getenv("ZT_B"), "from-work");
  EXPECT_STREQ(getenv("ZT_C"), "from-parent");
  EXPECT_STREQ(getenv("ZT_D"), "from-data");
  EXPECT_STREQ(getenv("ZT_EMPTY"), "");
  EXPECT_EQ(logs.messages("zemti_lib"),
            (std::vector<std::string>{"Loaded env file from .env", "Loaded env file from ../.env",
                                      "Loaded env file from " + (data / ".env").string()}));
}

TEST(EnvFile, MissingEmptyAndUnreadableFiles) {
  testing::TempDir dir;
  testing::LogCapture logs;
  load_env_file(dir / "missing");
  EXPECT_TRUE(logs.records().empty());

  write_text_file(dir / "empty", "");
  load_env_file(dir / "empty");
  EXPECT_TRUE(logs.contains(log::Level::Info, "Loaded env file from " + (dir / "empty").string()));

  write_text_file(dir / "latin1", "ZT_LATIN=caf\xe9\n");
  ScopedEnv latin("ZT_LATIN", std::nullopt);
  load_env_file(dir / "latin1");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Could not read env file at " + (dir / "latin1").string()));
  EXPECT_EQ(getenv("ZT_LATIN"), nullptr);

  std::filesystem::create_directory(dir / "folder");
  load_env_file(dir / "folder");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Could not read env file at " + (dir / "folder").string()));
}

}  // namespace
}  // namespace zemti
