#pragma once
#include <filesystem>
#include <optional>

#include "common/result.hpp"

namespace zemti {

inline constexpr const char* kAppIdentifier = "com.zemti.desktop";

// The per-user data folder of the platform ($XDG_DATA_HOME, else ~/.local/share),
// or nothing when neither is known.
std::optional<std::filesystem::path> user_data_dir();

// The application data folder: the per-user data folder joined with the
// application identifier. ZEMTI_DATA_DIR, when set, replaces it (tests use it).
std::optional<std::filesystem::path> app_data_dir();

// Creates the folder `dir` and any missing parents with mode 0700: the data
// folder and its models folder are the user's alone, and a parent we create is
// made as the XDG base directory rules ask. Folders that exist (or links to
// them) are left as they are. The error text is the system's reason.
Status create_private_dir(const std::filesystem::path& dir);

// Takes group and other access away from the folder `dir` when it is ours
// (owned by this user; a link is left alone) and allows them, as folders made
// by earlier versions do. Answers whether it changed the mode.
bool make_dir_private(const std::filesystem::path& dir);

// The user's runtime folder ($XDG_RUNTIME_DIR), else a private folder of ours
// under /tmp ("/tmp/zemti-runtime-<uid>", used only when it is ours and
// private); empty when neither is there.
std::filesystem::path user_runtime_dir();

}  // namespace zemti
