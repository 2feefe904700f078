#include "settings/store.hpp"

#include "common/log.hpp"

namespace zemti {
namespace {
constexpr std::string_view kTarget = "zemti_lib::settings";

// What the store could not read is copied aside before a save replaces it.
// Answers the notice for the pages, or none when nothing was there to keep.
std::optional<SettingsNotice> keep_unreadable(KvStore& store, std::string reason) {
  auto kept = store.keep_copy("unreadable");
  if (!kept) {
    ZLOG_WARN(kTarget, "Could not keep a copy of the unreadable settings file: {}", kept.error());
    return SettingsNotice{store.path(), std::move(reason), std::nullopt};
  }
  if (!*kept) return std::nullopt;
  ZLOG_WARN(kTarget, "The unreadable settings file was kept as {}", (*kept)->string());
  return SettingsNotice{store.path(), std::move(reason), **kept};
}

void migrate(Settings& s) {
  if (s.auto_fallback) s.cloud_to_local_fallback = *s.auto_fallback;
  s.auto_fallback.reset();
  if (s.local_model == "ggml-base.en.bin" || s.local_model == "ggml-large-v3-turbo.bin") {
    s.local_model = default_local_model();
  }
}

// A saved record as reading the written file back gives it: `auto_fallback`
// is never written, texts past their bound read as their defaults, and the
// legacy names are replaced.
Settings as_read_back(Settings s) {
  s.auto_fallback.reset();
  (void)reset_oversized_texts(s);
  migrate(s);
  return s;
}
}  // namespace

std::string settings_notice_json(const SettingsNotice& n) {
  ordered_json o;
  o["file"] = n.file.string();
  o["reason"] = n.reason;
  o["kept_as"] = n.kept_as ? ordered_json(n.kept_as->string()) : ordered_json(nullptr);
  return dump_compact(o);
}

Result<std::shared_ptr<KvStore>> SettingsStore::open() const {
  return stores_.open(kSettingsFile, std::chrono::milliseconds(100));
}

void SettingsStore::read_once() const {
  if (current_) return;
  current_ = default_settings();
  auto store = open();
  if (!store.ok()) {
    ZLOG_ERROR(kTarget, "Failed to open settings store: {}", store.error());
    return;
  }
  KvStore& kv = **store;
  std::optional<json> value = kv.get(kSettingsKey);
  if (!value) {
    // Bad text reads as no settings; a file that could not be read at all
    // is named for what it is.
    if (kv.unread_at_open()) {
      ZLOG_WARN(kTarget, "Could not read the settings file ({}), using defaults", kv.unreadable_reason());
    } else {
      ZLOG_INFO(kTarget, "No settings on disk, using defaults");
    }
    if (kv.unreadable_at_open()) notice_ = keep_unreadable(kv, kv.unreadable_reason());
    return;
  }
  auto read = settings_from_json(*value);
  if (!read.ok()) {
    ZLOG_WARN(kTarget, "Settings file corrupt, using defaults");
    notice_ = keep_unreadable(kv, "the settings in it are not valid");
    return;
  }
  ZLOG_INFO(kTarget, "Loaded settings");
  Settings s = std::move(read).value();
  for (std::string_view key : reset_oversized_texts(s)) {
    ZLOG_WARN(kTarget, "The stored setting \"{}\" is longer than its bound, using its default", key);
  }
  migrate(s);
  current_ = std::move(s);
}

Settings SettingsStore::current() const {
  std::lock_guard lock(mu_);
  read_once();
  return *current_;
}

Status SettingsStore::save(const Settings& settings) {
  std::lock_guard order(save_mu_);
  {
    std::lock_guard lock(mu_);
    read_once();  // an unreadable file is kept before anything replaces it
    current_ = as_read_back(settings);
  }
  auto store = open();
  Status saved = store.ok() ? Status() : err(store.error());
  if (saved) {
    (*store)->set(kSettingsKey, settings_to_value(settings));
    saved = (*store)->save();
  }
  if (!saved) {
    ZLOG_WARN(kTarget, "Settings not saved, in use until Zemti quits: {}", saved.error());
    return saved;
  }
  ZLOG_INFO(kTarget, "Settings saved");
  return {};
}

std::optional<SettingsNotice> SettingsStore::take_notice() {
  std::lock_guard lock(mu_);
  read_once();
  return std::exchange(notice_, std::nullopt);
}

Result<std::shared_ptr<KvStore>> settings_store(AppHandle& app) {
  return app.stores().open(kSettingsFile, std::chrono::milliseconds(100));
}

}  // namespace zemti
