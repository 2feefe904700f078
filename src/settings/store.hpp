#pragma once
// "settings.json": the one place the settings live. Nothing is cached; every
// user loads anew and every change is saved at once.
#include <memory>

#include "common/app_handle.hpp"
#include "settings/settings.hpp"

namespace zemti {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kSettingsKey = "settings";

Result<std::shared_ptr<KvStore>> settings_store(AppHandle& app);

// Never fails: logs and returns the defaults when nothing usable is stored.
// Applies the legacy migration.
Settings load_settings(AppHandle& app);

// Replaces the stored record and writes the file at once.
Status save_settings(AppHandle& app, const Settings& settings);

}  // namespace zemti
