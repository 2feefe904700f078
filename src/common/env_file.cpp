#include "common/env_file.hpp"

#include <cstdlib>

#include "common/file_io.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib";

std::string_view strip_all(std::string_view s, char q) {
  while (!s.empty() && s.front() == q) s.remove_prefix(1);
  while (!s.empty() && s.back() == q) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::pair<std::string, std::string>> parse_env_line(std::string_view raw) {
  std::string_view line = text::trim(raw);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = text::trim(line.substr(0, eq));
  std::string_view value = text::trim(line.substr(eq + 1));
  value = strip_all(strip_all(value, '"'), '\'');
  if (key.empty() || key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::make_pair(std::string(key), std::string(value));
}

std::vector<std::filesystem::path> env_file_candidates(const std::optional<std::filesystem::path>& data_dir) {
  std::vector<std::filesystem::path> out{".env", "../.env"};
  if (data_dir) out.push_back(*data_dir / ".env");
  return out;
}

void load_env_file(const std::filesystem::path& path) {
  // What it sets runs with our rights (a speech service's address, a web
  // engine's flags): only a file nobody else could have written is read.
  auto content = read_regular_file(path, kMaxEnvFileBytes, FileOwners::Ours);
  std::string why;
  if (!content) {
    why = content.error();
  } else if (!*content) {
    return;  // nothing there
  } else if (!text::is_valid_utf8(**content)) {
    why = "not UTF-8 text";
  }
  if (!why.empty()) {
    ZLOG_WARN(kTarget, "Skipped the env file {}: {}", path.string(), why);
    return;
  }
  std::string_view rest = **content;
  while (true) {
    auto nl = rest.find('\n');
    if (auto kv = parse_env_line(rest.substr(0, nl))) {
      // '=' inside a key would make setenv fail; such a line cannot come from
      // parse_env_line because the key ends at the first '='.
      if (std::getenv(kv->first.c_str()) == nullptr) ::setenv(kv->first.c_str(), kv->second.c_str(), 0);
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  ZLOG_INFO(kTarget, "Loaded env file from {}", path.string());
}

void load_env_files(const std::optional<std::filesystem::path>& data_dir) {
  for (const auto& p : env_file_candidates(data_dir)) load_env_file(p);
}

}  // namespace zemti
