/*
 * Holds a JSON object loaded from one file in memory under a mutex and writes it back whole. set
 * schedules a delayed save through the runtime, replacing any pending one, while save writes at
 * once. keep_copy saves a timestamped copy of the file beside it, and a save will not overwrite
 * the file while such a copy is still owed. KvStores hands out one shared store per name inside
 * the data folder.
 */
#include "common/kv_store.hpp"

#include "common/file_io.hpp"
#include "common/json_limits.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace zemti {

KvStore::KvStore(std::filesystem::path path, Runtime* runtime, std::chrono::milliseconds auto_save_delay)
    : path_(std::move(path)), runtime_(runtime), delay_(auto_save_delay) {
  auto content = read_regular_file(path_, kMaxFileBytes);
  if (!content.ok()) {
    // There, but not to be read: as unreadable as a file of bad text.
    unreadable_ = unread_ = true;
    unreadable_reason_ = content.error();
    return;
  }
  if (!*content) return;  // no file
  // Text nested past the bound counts as unparsable, like any other bad text.
  auto parsed = parse_json_bounded(**content);
  if (parsed.ok() && parsed->is_object()) {
    data_ = std::move(*parsed);
  } else if (!text::trim(**content).empty()) {
    unreadable_ = true;
    unreadable_reason_ = parsed.ok() ? "not a JSON object" : "not valid JSON";
  }
}

Result<std::optional<std::filesystem::path>> KvStore::keep_copy(std::string_view tag) {
  std::lock_guard lock(mu_);
  return keep_copy_locked(tag);
}

Result<std::optional<std::filesystem::path>> KvStore::keep_copy_locked(std::string_view tag) {
  namespace fs = std::filesystem;
  using Answer = Result<std::optional<fs::path>>;
  // At most one copy is made per store, and none once the store has written the file, since the
  // first content is then gone.
  if (kept_ || written_) return std::optional<fs::path>{};
  // Until the copy exists, the file stays as it is.
  copy_pending_ = std::string(tag);
  auto content = read_regular_file(path_, kMaxFileBytes);
  if (!content) {
    return Answer(err(fmt::format("Failed to copy {}: {}", path_.string(), content.error())));
  }
  if (!*content) {
    // Gone: nothing is left to keep, and nothing stops a save.
    copy_pending_.reset();
    return std::optional<fs::path>{};
  }
  const std::string prefix = fmt::format("{}.{}-", path_.filename().string(), tag);
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const fs::path dir = path_.parent_path();
  std::error_code ec;
  fs::path copy;
  for (int attempt = 0;; ++attempt) {
    copy = dir / (prefix + stamp + (attempt == 0 ? std::string() : fmt::format("-{}", attempt + 1)));
    // Never over an existing file: a copy kept earlier stays as it is. A copy
    // cut short is removed: it is no copy.
    bool taken = false;
    auto written = write_new_file(copy, **content, &taken);
    if (written) break;
    if (!taken || attempt >= 8) {
      return Answer(err(fmt::format("Failed to copy {}: {}", path_.string(), written.error())));
    }
  }
  kept_ = true;
  copy_pending_.reset();
  // Only the newest few copies stay.
  std::vector<fs::path> kept;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) kept.push_back(it->path());
  }
  // The UTC stamps sort by time, so the oldest copies come first; a name without a suffix sorts
  // before its "-2" form.
  std::sort(kept.begin(), kept.end());
  for (std::size_t i = 0; i + kKeptCopies < kept.size(); ++i) fs::remove(kept[i], ec);
  return std::optional<fs::path>(copy);
}

KvStore::~KvStore() { pending_.cancel(); }

std::optional<json> KvStore::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

void KvStore::set(const std::string& key, json value) {
  std::lock_guard lock(mu_);
  data_[key] = std::move(value);
  if (!runtime_) return;
  pending_.cancel();
  // The callback holds only a weak pointer, so a store destroyed before the delay ends is neither
  // saved nor kept alive; the save's result is dropped.
  pending_ = runtime_->run_after(delay_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      std::lock_guard lock(self->mu_);
      (void)self->save_locked();
    }
  });
}

Status KvStore::save() {
  std::lock_guard lock(mu_);
  pending_.cancel();
  return save_locked();
}

Status KvStore::save_locked() {
  // A copy that is still owed is made first, and if it fails, the file is left untouched.
  if (copy_pending_) {
    if (auto kept = keep_copy_locked(*copy_pending_); !kept) {
      return err(fmt::format("{} is left as it is: it could not be read, and no copy of it could be kept ({})",
                             path_.filename().string(), kept.error()));
    }
  }
  auto written = write_file_atomic(path_, dump_pretty(data_), AtLink::Follow);
  if (written) written_ = true;
  return written;
}

Result<std::shared_ptr<KvStore>> KvStores::open(const std::string& name, std::chrono::milliseconds delay) {
  if (!data_dir_) return err("failed to resolve the application data folder");
  std::lock_guard lock(mu_);
  auto it = stores_.find(name);
  // A name that is already open returns the same store, so every caller shares one mutex and one
  // pending save.
  if (it != stores_.end()) return it->second;
  auto store = std::make_shared<KvStore>(*data_dir_ / name, runtime_, delay);
  stores_.emplace(name, store);
  return store;
}

}  // namespace zemti
