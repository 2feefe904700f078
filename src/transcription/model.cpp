#include "transcription/model.hpp"
#include "common/net_limits.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "transcription/known_models.hpp"
#include "transcription/model_check.hpp"

namespace zemti {
namespace {

constexpr const char* kTarget = "zemti_lib::transcription::model";
constexpr const char* kDefaultModelBase = "https://huggingface.co/ggerganov/whisper.cpp/resolve/main";

// A stalled transfer (under 1 byte/s for a whole minute) is ended as a body
// error; there is no total time-out for a download of a large model.
constexpr LowSpeedLimit kDownloadLowSpeed{1, std::chrono::seconds(60)};

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

std::string errno_text(int e) { return std::error_code(e, std::system_category()).message(); }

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

class PartialFile {
 public:
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status create(const std::filesystem::path& p) {
    fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) return err(errno_text(errno));
    return {};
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
  // Flushes the data to disk and closes the file.
  Status flush_and_close() {
    int fd = fd_;
    fd_ = -1;
    if (::fsync(fd) != 0) {
      int e = errno;
      ::close(fd);
      return err(errno_text(e));
    }
    if (::close(fd) != 0) return err(errno_text(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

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

Result<ModelStatus> download_default_model(AppHandle& app, std::optional<std::string> requested,
                                           std::string_view configured) {
  const std::string name = resolve_name(std::move(requested), configured);
  auto dir = models_dir(app);
  if (!dir) return err(dir.error());
  {
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec) return err(fmt::format("Could not create models dir: {}", ec.message()));
  }
  auto path = model_path(app, name);
  if (!path) return err(path.error());
  if (entry_exists(*path)) {
    ZLOG_INFO(kTarget, "Model already exists at {}", quote_input(path->string()));
    return model_file_status(app, name);
  }

  const std::string key = path->string();
  if (!running_downloads().claim(key))
    return err(fmt::format("A download of {} is already running", quote_input(name)));
  struct Release {
    std::string key;
    ~Release() { running_downloads().release(key); }
  } release{key};

  const std::filesystem::path partial = *dir / (name + ".partial");
  const std::string url = model_url(name);
  ZLOG_INFO(kTarget, "Downloading {} from {}", quote_input(name), quote_input(url));

  HttpClient client(apply_user_agent({}));
  EventSink& events = app.events();
  DownloadProgress progress{name, 0, std::nullopt, std::nullopt};
  auto emit = [&] { (void)events.emit(kModelDownloadProgressEvent, download_progress_json(progress)); };

  PartialFile file;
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
  req.timeout = std::chrono::milliseconds(0);
  req.low_speed = kDownloadLowSpeed;
  req.on_head = [&](long code, std::optional<std::uint64_t> length) {
    head_seen = true;
    status = code;
    if (code < 200 || code > 299) return false;
    progress.total_bytes = length;
    progress.progress = length ? std::optional<float>(0.0f) : std::nullopt;
    emit();
    if (auto created = file.create(partial); !created) {
      local_error = fmt::format("Could not create file: {}", created.error());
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
      last_emit = now;
      progress.progress = progress.total_bytes ? std::optional<float>(static_cast<float>(progress.downloaded_bytes) /
                                                                      static_cast<float>(*progress.total_bytes))
                                               : std::nullopt;
      emit();
    }
    return true;
  };

  auto sent = client.send(req);
  if (local_error) return err(*local_error);
  if (!head_seen && sent) status = sent->status;
  if (status != 0 && (status < 200 || status > 299)) {
    return err(fmt::format("Download failed with status {}", status_line(status)));
  }
  if (!sent) {
    if (!head_seen) return err(fmt::format("Download request failed: {}", sent.error()));
    return err(fmt::format("Download error: {}", sent.error()));
  }
  if (!file.is_open()) {
    // A response without a usable head: nothing was written.
    return err("Download request failed: the server sent no response head");
  }
  if (auto flushed = file.flush_and_close(); !flushed) return err(fmt::format("Flush error: {}", flushed.error()));
  if (published) {
    if (std::string got = digest.hex_digest(); got != *published) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      ZLOG_WARN(kTarget, "Downloaded {} has SHA-1 {}, expected {}", quote_input(name), got, *published);
      return err(
          fmt::format("Download error: the downloaded file is corrupt (SHA-1 {}, expected {})", got, *published));
    }
  }
  // Whatever came (an error page, a proxy's answer) is installed only when
  // the engine could load it.
  if (auto checked = check_model_file(partial); !checked) {
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    ZLOG_WARN(kTarget, "Downloaded {} is not a model file: {}", quote_input(name), checked.error());
    return err(fmt::format("Download error: the downloaded file is not a model file ({})", checked.error()));
  }
  {
    std::error_code ec;
    std::filesystem::rename(partial, *path, ec);
    if (ec) return err(fmt::format("Rename error: {}", ec.message()));
  }
  progress.progress = 1.0f;
  emit();
  ZLOG_INFO(kTarget, "Model installed at {}", quote_input(path->string()));
  return model_file_status(app, name);
}

}  // namespace zemti
