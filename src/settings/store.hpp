#pragma once
// "settings.json": the one place the settings live, and their one owner in
// the process. The owner reads the file once, at the first call, and holds
// the current record; every change is written to the file at once.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/app_handle.hpp"
#include "settings/settings.hpp"

namespace zemti {

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kSettingsKey = "settings";

// What the pages tell the user once about a settings file that could not be
// read: the defaults are in use, and where the file went.
struct SettingsNotice {
  std::filesystem::path file;                    // the settings file
  std::string reason;                            // why it could not be read, in a few words
  std::optional<std::filesystem::path> kept_as;  // its copy; none: the file was left as it is
};

// {"file":…,"reason":…,"kept_as":… or null}
std::string settings_notice_json(const SettingsNotice& notice);

// Make one per store (the composition root's), and reach the settings only
// through it: a second owner would hold a record of its own.
class SettingsStore {
 public:
  explicit SettingsStore(KvStores& stores) : stores_(stores) {}
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // The current record; never fails. The first call reads the file and logs
  // what it found: the defaults when nothing usable is stored (an unreadable
  // file is copied aside first), a text past its bound as its default with a
  // warning naming its key, and the legacy migration applied. Later calls
  // answer the held record. Any thread.
  Settings current() const;
  // Holds the record as the current one (also when the write then fails, as
  // the store's memory does), then writes the file at once; a failed write is
  // logged as a warning. Any thread; saves are written in the order in which
  // they hold their record.
  Status save(const Settings& settings);
  // The notice about a settings file that could not be read, once: later
  // calls answer none.
  std::optional<SettingsNotice> take_notice();

 private:
  Result<std::shared_ptr<KvStore>> open() const;
  // Reads the file unless it was read; `mu_` held.
  void read_once() const;

  KvStores& stores_;
  // Lock order: `save_mu_` before `mu_`. `mu_` is held only to read or
  // replace the record (and once for the first read of the file), never
  // while a save writes.
  std::mutex save_mu_;
  mutable std::mutex mu_;
  mutable std::optional<Settings> current_;
  mutable std::optional<SettingsNotice> notice_;
};

// The settings store's key-value store, opened on the handle's stores.
Result<std::shared_ptr<KvStore>> settings_store(AppHandle& app);

}  // namespace zemti
