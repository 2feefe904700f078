#include "common/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace zemti {

std::optional<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  const char* over = std::getenv("ZEMTI_DATA_DIR");
  if (over && *over) return std::filesystem::path(over);
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::filesystem::path user_runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
  std::filesystem::path own = "/tmp/zemti-runtime-" + std::to_string(::getuid());
  ::mkdir(own.c_str(), 0700);
  struct stat st {};
  if (::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
    return own;
  return {};
}

}  // namespace zemti
