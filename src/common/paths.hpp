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

// The user's runtime folder ($XDG_RUNTIME_DIR), else a private folder of ours
// under /tmp ("/tmp/zemti-runtime-<uid>", used only when it is ours and
// private); empty when neither is there.
std::filesystem::path user_runtime_dir();

}  // namespace zemti
