#include "common/paths.hpp"

#include <cstdlib>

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

}  // namespace zemti
