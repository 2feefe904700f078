#pragma once
#include <filesystem>
#include <optional>

namespace zemti {

inline constexpr const char* kAppIdentifier = "com.zemti.desktop";

// The per-user data folder of the platform ($XDG_DATA_HOME, else ~/.local/share),
// or nothing when neither is known.
std::optional<std::filesystem::path> user_data_dir();

// The application data folder: the per-user data folder joined with the
// application identifier. ZEMTI_DATA_DIR, when set, replaces it (tests use it).
std::optional<std::filesystem::path> app_data_dir();

}  // namespace zemti
