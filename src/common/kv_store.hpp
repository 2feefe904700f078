#pragma once
// A key-value store bound to a JSON file in the application data folder.
// The first open of a name reads the file (missing, unreadable or not a JSON
// object: empty store); later opens return the same store. Only a regular
// file of at most `kMaxFileBytes` is read. `set` schedules an automatic save
// 100 ms later; `save` writes at once, atomically, through a link at the
// file's name to the link's target.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/runtime.hpp"

namespace zemti {

class KvStore : public std::enable_shared_from_this<KvStore> {
 public:
  KvStore(std::filesystem::path path, Runtime* runtime, std::chrono::milliseconds auto_save_delay);
  ~KvStore();

  std::optional<json> get(const std::string& key) const;
  void set(const std::string& key, json value);
  Status save();

  const std::filesystem::path& path() const { return path_; }

  // The largest file the store reads.
  static constexpr std::size_t kMaxFileBytes = std::size_t(1) << 20;

  // True when the file was there at the first open but could not be read
  // (not a regular file, past the bound, not permitted) or was not a JSON
  // object (not JSON, nested too deeply, binary, truncated): the store began
  // empty. The reason says which, in a few words.
  bool unreadable_at_open() const { return unreadable_; }
  // Of those, the file that could not be read at all (its text was not seen).
  bool unread_at_open() const { return unread_; }
  const std::string& unreadable_reason() const { return unreadable_reason_; }

  // How many kept copies of one file stay beside it; older ones are removed.
  static constexpr int kKeptCopies = 3;
  // Copies the file, as it is now, to "<name>.<tag>-<UTC time>" beside it
  // (never over another file), so that a save does not lose what the store
  // could not read. Once per store, and only while the store has not written
  // the file yet. Answers the copy's path, or none when no copy was made (no
  // file is there any more: nothing is left to keep). When the copy fails (the
  // file cannot be read, or the copy cannot be written whole), no save writes
  // the file until a copy has been made or the file is gone (each save tries
  // once more).
  Result<std::optional<std::filesystem::path>> keep_copy(std::string_view tag);

 private:
  Result<std::optional<std::filesystem::path>> keep_copy_locked(std::string_view tag);
  Status save_locked();
  std::filesystem::path path_;
  Runtime* runtime_;
  std::chrono::milliseconds delay_;
  mutable std::mutex mu_;
  json data_ = json::object();
  bool unreadable_ = false;
  bool unread_ = false;
  std::string unreadable_reason_;
  bool written_ = false;  // the file now holds what this store wrote
  bool kept_ = false;     // keep_copy made its copy
  // keep_copy failed: the file is not written until a copy is made.
  std::optional<std::string> copy_pending_;  // the tag of that copy
  Runtime::Timer pending_;
};

// The process's stores, by file name.
class KvStores {
 public:
  KvStores(std::optional<std::filesystem::path> data_dir, Runtime* runtime)
      : data_dir_(std::move(data_dir)), runtime_(runtime) {}
  Result<std::shared_ptr<KvStore>> open(const std::string& name,
                                        std::chrono::milliseconds auto_save_delay = std::chrono::milliseconds(100));

 private:
  std::optional<std::filesystem::path> data_dir_;
  Runtime* runtime_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<KvStore>> stores_;
};

}  // namespace zemti
