#pragma once
// "settings.json": the one place the settings live. Every load reads the record
// from the store (which keeps the file's content in memory once opened) and
// every change is written to the file at once.
#include <memory>

#include "common/app_handle.hpp"
#include "settings/settings.hpp"

namespace zemti {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kSettingsKey = "settings";

class SettingsStore {
 public:
  explicit SettingsStore(KvStores& stores) : stores_(stores) {}

  // Never fails: logs and returns the defaults when nothing usable is stored.
  // A text past its bound takes its default, with a warning naming its key.
  // Applies the legacy migration.
  Settings load() const;
  // Replaces the stored record and writes the file at once.
  Status save(const Settings& settings);

 private:
  Result<std::shared_ptr<KvStore>> open() const;
  KvStores& stores_;
};

// The same, on the handle's stores.
Result<std::shared_ptr<KvStore>> settings_store(AppHandle& app);
Settings load_settings(AppHandle& app);
Status save_settings(AppHandle& app, const Settings& settings);

}  // namespace zemti
