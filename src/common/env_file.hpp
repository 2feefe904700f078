#pragma once
// ".env" files: KEY=VALUE lines read into the process environment without ever
// replacing a variable that is already set.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zemti {

// Parses one line; nothing for blank lines, comments, lines without "=", an
// empty key, or a key or value holding a NUL character.
std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view line);

// The candidate files in the order they are read: "./.env", "../.env", then the
// data folder's ".env" when a data folder is known.
std::vector<std::filesystem::path> env_file_candidates(const std::optional<std::filesystem::path>& data_dir);

// The largest env file read.
inline constexpr std::size_t kMaxEnvFileBytes = 64 * 1024;

// Reads one file into the environment, logging as start-up does. Only a
// regular file of at most `kMaxEnvFileBytes` owned by this user or root that
// neither its group nor others may write is read (a link at the name followed
// only when it is owned by the same), without waiting on it; anything else is
// skipped with a warning naming the file and why.
void load_env_file(const std::filesystem::path& path);
// Reads every candidate in order.
void load_env_files(const std::optional<std::filesystem::path>& data_dir);

}  // namespace zemti
