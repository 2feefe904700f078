#include "transcription/model.hpp"
#include "common/net_limits.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/temp_files.hpp"
#include "common/text.hpp"
#include "transcription/known_models.hpp"
#include "transcription/model_check.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::transcription::model";
constexpr const char* kDefaultModelBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

Status check_model_hop(std::string_view url) {
  if (is_secure_or_loopback_url(url)) return {};
  return err("model downloads follow only https, and plain http to a loopback address");
}

std::string resolve_name(std::optional<std::string> name, std::string_view configured) {
  if (name) return std::move(*name);
  return std::string(configured);
}

// Models being downloaded right now, by path; a second download of one of them
// is refused instead of writing the same ".partial" file twice.
class RunningDownloads {
 public:
  bool claim(const std::string& key) {
    std::lock_guard lock(mu_);
    return running_.insert(key).second;
  }
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    running_.erase(key);
  }

 private:
  std::mutex mu_;
  std::set<std::string> running_;
};

RunningDownloads& running_downloads() {
  static RunningDownloads downloads;
  return downloads;
}

constexpr std::string_view kPartialSuffix = ".partial";

// "1 KiB/s", or "<n> bytes/s" for a rate that is no whole number of KiB.
std::string rate_text(long bytes_per_second) {
  if (bytes_per_second % 1024 == 0) return fmt::format("{} KiB/s", bytes_per_second / 1024);
  return fmt::format("{} bytes/s", bytes_per_second);
}

using FileId = std::pair<dev_t, ino_t>;

bool same_file(const struct stat& st, const FileId& id) { return st.st_dev == id.first && st.st_ino == id.second; }

// Whether `path` names the file `id` (never following a link).
bool path_names(const std::filesystem::path& path, const FileId& id) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && same_file(st, id);
}

// The processes that hold a lock on the file `id`, as /proc/locks lists them
// ("1: FLOCK  ADVISORY  WRITE 1234 fe:00:5317720 0 EOF"; a waiter's line has
// "->" after the number and holds nothing). Empty when the list cannot be
// read or does not show the file; an open file description lock shows -1.
std::vector<pid_t> lock_holders(const FileId& id) {
  std::vector<pid_t> out;
  std::FILE* f = std::fopen("/proc/locks", "re");
  if (!f) return out;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    if (std::strstr(line, "->")) continue;
    char type[16], kind[16], mode[16];
    long long pid = 0;
    unsigned major_id = 0, minor_id = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %lld %x:%x:%llu", type, kind, mode, &pid, &major_id, &minor_id, &ino) !=
        7) {
      continue;
    }
    if (ino == id.second && major_id == major(id.first) && minor_id == minor(id.first)) {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  std::fclose(f);
  return out;
}

// Whether the process `pid` runs as this user.
bool runs_as_us(pid_t pid) {
  struct stat st {};
  const std::string proc = fmt::format("/proc/{}", pid);
  return pid > 0 && ::stat(proc.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether the lock on the ".partial" `st` (taken by someone else) is one of
// our downloads: the file is ours and a process of this user holds the lock.
// Another user's process that opened an old, readable file and locked it
// holds no download of ours. When the holders cannot be told, a file that only
// we can open (mode 0600, as downloads make them) counts as ours.
bool locked_by_our_download(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return false;
  const auto holders = lock_holders({st.st_dev, st.st_ino});
  if (holders.empty()) return (st.st_mode & 077) == 0;
  for (pid_t pid : holders) {
    if (runs_as_us(pid)) return true;
  }
  return false;
}

// What a ".partial" path holds before a download or at start-up.
enum class Stale { None, Removed, Busy, Stuck, Changed };

// Removes the ".partial" at `path` unless one of our downloads (in any
// process) holds it: a link is removed itself, never followed; a file that
// another user's process holds is not a download of ours and is removed too.
Stale remove_stale_partial(const std::filesystem::path& path, std::string* why = nullptr) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return Stale::None;
  if (fd >= 0) {
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      if (locked_by_our_download(st)) {
        ::close(fd);
        return Stale::Busy;
      }
      ZLOG_WARN(kTarget, "{} is held by a process that is not one of our downloads; removing it",
                quote_input(path.string()));
    }
    // Only the file just looked at goes: one that took the name meanwhile
    // (a new download's) is left to its owner.
    if (::fstat(fd, &st) == 0 && !path_names(path, {st.st_dev, st.st_ino})) {
      ::close(fd);
      return Stale::Changed;
    }
  }
  // Unlinked while the lock (when one was taken) is held.
  const bool removed = ::unlink(path.c_str()) == 0 || errno == ENOENT;
  if (!removed && why) *why = errno_text(errno);
  if (fd >= 0) ::close(fd);
  return removed ? Stale::Removed : Stale::Stuck;
}

// How long a new ".partial" waits for its lock: a sweep in another process
// that opened it first holds the lock only to look at it.
constexpr auto kLockWait = std::chrono::seconds(1);

// The download's "<name>.partial": created afresh (exclusively, never through
// a link, readable by this user only) and locked for as long as the download
// runs, so that no other process takes it for stale; marked for removal on a
// termination signal; removed on every way out but the rename into place.
class PartialFile {
 public:
  explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~PartialFile() { remove(); }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // 0, or the errno of `detail::create_locked_partial`.
  int create() {
    // Made and marked as one step: a termination signal removes it until
    // it is renamed into place.
    const int fd = mark_.make(path_, [&] { return detail::create_locked_partial(path_); });
    if (fd < 0) return -fd;
    struct stat st {};
    (void)::fstat(fd, &st);
    fd_ = fd;
    identity_ = FileId{st.st_dev, st.st_ino};
    return 0;
  }
  bool is_open() const { return fd_ >= 0; }
  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(errno_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Flushes the data to disk; the file stays open (and locked) until it is
  // renamed or removed.
  Status flush() {
    if (::fsync(fd_) != 0) return err(errno_text(errno));
    return {};
  }
  // Whether the name still stands for the file written here.
  bool still_named() const { return identity_ && path_names(path_, *identity_); }
  // Renames the file written here into place; refused when the name stands
  // for another file by now.
  Status rename_to(const std::filesystem::path& target) {
    if (!still_named()) return err(kReplacedText);
    if (::rename(path_.c_str(), target.c_str()) != 0) return err(errno_text(errno));
    identity_.reset();
    close();
    return {};
  }
  // Removes the file this download made (not one that took its name since).
  void remove() {
    if (identity_) {
      if (path_names(path_, *identity_)) ::unlink(path_.c_str());
      identity_.reset();
    }
    close();
  }

  static constexpr const char* kReplacedText = "the partial file was removed or replaced by another program";

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mark_.drop();
  }
  std::filesystem::path path_;
  int fd_ = -1;
  std::optional<FileId> identity_;
  TempFileMark mark_;
};

// Creates the download's ".partial". A file that took the name since the
// sweep before the request is swept the same way (a left-over, or held by a
// process that is not one of our downloads), and a new file that a sweep
// elsewhere removed before it was locked is made again.
Status create_partial(PartialFile& file, const std::filesystem::path& partial, const std::string& running) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      std::string why;
      switch (remove_stale_partial(partial, &why)) {
        case Stale::Busy: return err(running);
        case Stale::Stuck: return err(fmt::format("Could not create file: {}", why));
        default: break;
      }
    }
    const int e = file.create();
    if (e == 0) return {};
    if (e != EEXIST && e != ESTALE && e != EWOULDBLOCK) {
      return err(fmt::format("Could not create file: {}", errno_text(e)));
    }
  }
  return err(running);
}

}  // namespace

int detail::create_locked_partial(const std::filesystem::path& path, const std::function<void()>& before_lock) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  struct stat st {};
  (void)::fstat(fd, &st);
  const FileId id{st.st_dev, st.st_ino};
  if (before_lock) before_lock();
  // Between the create and the lock, a sweep may open the file, lock it, take
  // it for a left-over and unlink it; so the file is the download's only once
  // it is locked and still has the name.
  const auto give_up = std::chrono::steady_clock::now() + kLockWait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if ((e != EWOULDBLOCK && e != EINTR) || std::chrono::steady_clock::now() >= give_up) {
      ::close(fd);
      return e == EINTR ? -EWOULDBLOCK : -e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!path_names(path, id)) {
    ::close(fd);
    return -ESTALE;
  }
  return fd;
}

std::string model_status_json(const ModelStatus& s) {
  ordered_json j;
  j["model_name"] = s.model_name;
  j["installed"] = s.installed;
  j["size_mb"] = s.size_mb ? ordered_json(*s.size_mb) : ordered_json(nullptr);
  j["path"] = s.path;
  return dump_compact(j);
}

std::string download_progress_json(const DownloadProgress& p) {
  ordered_json j;
  j["model_name"] = p.model_name;
  j["downloaded_bytes"] = p.downloaded_bytes;
  j["total_bytes"] = p.total_bytes ? ordered_json(*p.total_bytes) : ordered_json(nullptr);
  if (p.progress && std::isfinite(*p.progress)) {
    j["progress"] = shortest_f32(*p.progress);
  } else {
    j["progress"] = nullptr;
  }
  return dump_compact(j);
}

Result<std::filesystem::path> models_dir(const AppHandle& app) {
  if (!app.data_dir()) return err("Could not locate user data dir");
  return *app.data_dir() / "models";
}

Result<std::filesystem::path> model_path(const AppHandle& app, std::string_view name) {
  bool plain = !name.empty() && name != "." && name != ".." &&
               name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
  if (!plain) return err(fmt::format("Invalid model name \"{}\": it must be a plain file name", quote_input(name)));
  if (name.size() > kMaxModelNameBytes) {
    return err(
        fmt::format("Invalid model name \"{}\": it is longer than {} bytes", quote_input(name), kMaxModelNameBytes));
  }
  auto dir = models_dir(app);
  if (!dir) return dir;
  return *dir / std::filesystem::path(std::string(name));
}

std::string model_base_url() {
  const char* over = std::getenv("ZEMTI_MODEL_BASE_URL");
  if (over && *over) return over;
  return kDefaultModelBase;
}

std::string model_url(std::string_view name) {
  std::string out = model_base_url();
  out += '/';
  for (unsigned char c : name) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<ModelStatus> model_file_status(AppHandle& app, std::string_view name) {
  auto path = model_path(app, name);
  if (!path) return err(path.error());
  ModelStatus status;
  status.model_name = std::string(name);
  status.installed = entry_exists(*path);
  if (status.installed) {
    std::error_code ec;
    auto size = std::filesystem::file_size(*path, ec);
    if (!ec) status.size_mb = size / 1000000;
  }
  status.path = text::repair_utf8(path->string());
  return status;
}

Result<ModelStatus> get_model_status(AppHandle& app, std::optional<std::string> name, std::string_view configured) {
  return model_file_status(app, resolve_name(std::move(name), configured));
}

Status delete_model(AppHandle& app, std::string_view name) {
  auto path = model_path(app, name);
  if (!path) return err(path.error());
  std::error_code ec;
  auto st = std::filesystem::status(*path, ec);
  if (ec || !std::filesystem::exists(st)) return {};
  if (!std::filesystem::remove(*path, ec) && ec) return err(fmt::format("Could not delete model: {}", ec.message()));
  ZLOG_INFO(kTarget, "Deleted model at {}", quote_input(path->string()));
  return {};
}

namespace {

Result<ModelStatus> download_model(AppHandle& app, const std::string& name, std::stop_token stop, LowSpeedLimit floor) {
  auto dir = models_dir(app);
  if (!dir) return err(dir.error());
  if (auto made = create_private_dir(*dir); !made)
    return err(fmt::format("Could not create models dir: {}", made.error()));
  auto path = model_path(app, name);
  if (!path) return err(path.error());
  if (entry_exists(*path)) {
    ZLOG_INFO(kTarget, "Model already exists at {}", quote_input(path->string()));
    return model_file_status(app, name);
  }

  const std::string running = fmt::format("A download of {} is already running", quote_input(name));
  const std::string key = path->string();
  if (!running_downloads().claim(key)) return err(running);
  struct Release {
    std::string key;
    ~Release() { running_downloads().release(key); }
  } release{key};

  // A ".partial" left by an earlier download goes before anything is fetched;
  // one that a download in another process holds means that one is running.
  const std::filesystem::path partial = *dir / (name + std::string(kPartialSuffix));
  {
    std::string why;
    switch (remove_stale_partial(partial, &why)) {
      case Stale::Busy: return err(running);
      case Stale::Stuck: return err(fmt::format("Could not create file: {}: {}", quote_input(partial.string()), why));
      default: break;
    }
  }
  const std::string url = model_url(name);
  ZLOG_INFO(kTarget, "Downloading {} from {}", quote_input(name), without_url_secrets(quote_input(url)));

  HttpClient client(apply_user_agent({}));
  EventSink& events = app.events();
  DownloadProgress progress{name, 0, std::nullopt, std::nullopt};
  auto emit = [&] { (void)events.emit(kModelDownloadProgressEvent, download_progress_json(progress)); };

  PartialFile file(partial);
  // A known model is checked against its published digest before it is installed.
  const std::optional<std::string_view> published = published_sha1(name);
  Sha1 digest;
  bool head_seen = false;
  long status = 0;
  std::optional<std::string> local_error;  // a failure of ours that ended the transfer
  auto last_emit = std::chrono::steady_clock::now();

  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.follow_redirects = true;
  // Every hop is checked before it is requested, as the updater's are.
  req.check_hop = check_model_hop;
  // No total time-out for a large model; the floor ends a transfer that
  // barely moves, and a stop ends it at once.
  req.timeout = std::chrono::milliseconds(0);
  req.low_speed = floor;
  req.stop = stop;
  req.on_head = [&](long code, std::optional<std::uint64_t> length) {
    head_seen = true;
    status = code;
    if (code < 200 || code > 299) return false;
    progress.total_bytes = length;
    progress.progress = length ? std::optional<float>(0.0f) : std::nullopt;
    emit();
    if (auto created = create_partial(file, partial, running); !created) {
      local_error = created.error();
      return false;
    }
    last_emit = std::chrono::steady_clock::now();
    return true;
  };
  req.on_chunk = [&](std::string_view chunk) {
    if (auto written = file.write_all(chunk); !written) {
      local_error = fmt::format("Write error: {}", written.error());
      return false;
    }
    if (published) digest.update(chunk);
    progress.downloaded_bytes += chunk.size();
    auto now = std::chrono::steady_clock::now();
    if (now - last_emit >= std::chrono::milliseconds(50)) {
      progress.progress = progress.total_bytes ? std::optional<float>(static_cast<float>(progress.downloaded_bytes) /
                                                                      static_cast<float>(*progress.total_bytes))
                                               : std::nullopt;
      emit();
      // Counted from when the event has been handed over, so that the
      // listener, which sees it somewhere inside emit(), never gets two
      // closer than the interval.
      last_emit = std::chrono::steady_clock::now();
    }
    return true;
  };

  HttpFailure failure = HttpFailure::None;
  auto sent = client.send(req, &failure);
  if (local_error) return err(*local_error);
  if (!head_seen && sent) status = sent->status;
  if (status != 0 && (status < 200 || status > 299)) {
    return err(fmt::format("Download failed with status {}", status_line(status)));
  }
  if (!sent) {
    if (failure == HttpFailure::TooSlow) {
      return err(fmt::format("Download error: less than {} arrived over {} s; try again later",
                             rate_text(floor.bytes_per_second), floor.period.count()));
    }
    if (stop.stop_requested()) return err("Download stopped: the program is ending");
    if (!head_seen) return err(fmt::format("Download request failed: {}", sent.error()));
    return err(fmt::format("Download error: {}", sent.error()));
  }
  if (!file.is_open()) {
    // A response without a usable head: nothing was written.
    return err("Download request failed: the server sent no response head");
  }
  if (auto flushed = file.flush(); !flushed) return err(fmt::format("Flush error: {}", flushed.error()));
  if (!file.still_named()) return err(fmt::format("Download error: {}", PartialFile::kReplacedText));
  if (published) {
    if (std::string got = digest.hex_digest(); got != *published) {
      return err(
          fmt::format("Download error: the downloaded file is corrupt (SHA-1 {}, expected {})", got, *published));
    }
  }
  // Whatever came (an error page, a proxy's answer) is installed only when
  // the engine could load it.
  if (auto checked = check_model_file(partial); !checked) {
    return err(fmt::format("Download error: the downloaded file is not a model file ({})", checked.error()));
  }
  if (auto renamed = file.rename_to(*path); !renamed) return err(fmt::format("Rename error: {}", renamed.error()));
  progress.progress = 1.0f;
  emit();
  ZLOG_INFO(kTarget, "Model installed at {}", quote_input(path->string()));
  return model_file_status(app, name);
}

}  // namespace

// The pages show a failure; the log keeps it too, with its cause.
Result<ModelStatus> download_default_model(AppHandle& app, std::optional<std::string> requested,
                                           std::string_view configured, std::stop_token stop, LowSpeedLimit floor) {
  const std::string name = resolve_name(std::move(requested), configured);
  auto done = download_model(app, name, std::move(stop), floor);
  if (!done) ZLOG_WARN(kTarget, "Download of {} failed: {}", quote_input(name), without_url_secrets(done.error()));
  return done;
}

int remove_stale_partial_downloads(const std::filesystem::path& models) {
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(models, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path p = it->path();
    if (!p.filename().string().ends_with(kPartialSuffix)) continue;
    if (remove_stale_partial(p) != Stale::Removed) continue;
    ++removed;
    ZLOG_INFO(kTarget, "Removed a partial download left by an earlier run: {}", quote_input(p.string()));
  }
  return removed;
}

}  // namespace zemti
