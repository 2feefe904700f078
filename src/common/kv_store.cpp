#include "common/kv_store.hpp"

#include "common/file_io.hpp"
#include "common/json_limits.hpp"

namespace zemti {

KvStore::KvStore(std::filesystem::path path, Runtime* runtime, std::chrono::milliseconds auto_save_delay)
    : path_(std::move(path)), runtime_(runtime), delay_(auto_save_delay) {
  auto content = read_file(path_);
  if (!content.ok()) return;
  // Text nested past the bound counts as unparsable, like any other bad text.
  auto parsed = parse_json_bounded(*content);
  if (parsed.ok() && parsed->is_object()) data_ = std::move(*parsed);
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

Status KvStore::save_locked() { return write_file_atomic(path_, dump_pretty(data_)); }

Result<std::shared_ptr<KvStore>> KvStores::open(const std::string& name, std::chrono::milliseconds delay) {
  if (!data_dir_) return err("failed to resolve the application data folder");
  std::lock_guard lock(mu_);
  auto it = stores_.find(name);
  if (it != stores_.end()) return it->second;
  auto store = std::make_shared<KvStore>(*data_dir_ / name, runtime_, delay);
  stores_.emplace(name, store);
  return store;
}

}  // namespace zemti
