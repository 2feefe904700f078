#include "settings/store.hpp"

#include "common/log.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::settings";

// What the store could not read is copied aside before a save replaces it.
void keep_unreadable(KvStore& store) {
  auto kept = store.keep_copy("unreadable");
  if (!kept) {
    ZLOG_WARN(kTarget, "Could not keep a copy of the unreadable settings file: {}", kept.error());
  } else if (*kept) {
    ZLOG_WARN(kTarget, "The unreadable settings file was kept as {}", (*kept)->string());
  }
}

void migrate(Settings& s) {
  if (s.auto_fallback) s.cloud_to_local_fallback = *s.auto_fallback;
  s.auto_fallback.reset();
  if (s.local_model == "ggml-base.en.bin" || s.local_model == "ggml-large-v3-turbo.bin") {
    s.local_model = default_local_model();
  }
}
}  // namespace

Result<std::shared_ptr<KvStore>> SettingsStore::open() const {
  return stores_.open(kSettingsFile, std::chrono::milliseconds(100));
}

Settings SettingsStore::load() const {
  auto store = open();
  if (!store.ok()) {
    ZLOG_ERROR(kTarget, "Failed to open settings store: {}", store.error());
    return default_settings();
  }
  std::optional<json> value = (*store)->get(kSettingsKey);
  if (!value) {
    if ((*store)->unreadable_at_open()) keep_unreadable(**store);
    ZLOG_INFO(kTarget, "No settings on disk, using defaults");
    return default_settings();
  }
  auto read = settings_from_json(*value);
  if (!read.ok()) {
    ZLOG_WARN(kTarget, "Settings file corrupt, using defaults");
    keep_unreadable(**store);
    return default_settings();
  }
  ZLOG_INFO(kTarget, "Loaded settings");
  Settings s = std::move(read).value();
  for (std::string_view key : reset_oversized_texts(s)) {
    ZLOG_WARN(kTarget, "The stored setting \"{}\" is longer than its bound, using its default", key);
  }
  migrate(s);
  return s;
}

Status SettingsStore::save(const Settings& settings) {
  auto store = open();
  if (!store.ok()) return err(store.error());
  (*store)->set(kSettingsKey, settings_to_value(settings));
  if (auto saved = (*store)->save(); !saved.ok()) return saved;
  ZLOG_INFO(kTarget, "Settings saved");
  return {};
}

Result<std::shared_ptr<KvStore>> settings_store(AppHandle& app) {
  return app.stores().open(kSettingsFile, std::chrono::milliseconds(100));
}
Settings load_settings(AppHandle& app) { return SettingsStore(app.stores()).load(); }
Status save_settings(AppHandle& app, const Settings& settings) { return SettingsStore(app.stores()).save(settings); }

}  // namespace zemti
