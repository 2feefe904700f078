#pragma once
// The models folder inside the application data folder: model paths, status,
// delete and the streamed download with its progress events. The operations
// block the calling thread (file work and the transfer); run them on the
// runtime's blocking pool.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "settings/settings.hpp"

namespace zemti {

inline constexpr const char* kModelDownloadProgressEvent = "model-download-progress";

struct ModelStatus {
  std::string model_name;
  bool installed = false;
  std::optional<std::uint64_t> size_mb;
  std::string path;
  bool operator==(const ModelStatus&) const = default;
};

struct DownloadProgress {
  std::string model_name;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<float> progress;
};

// {"model_name":…,"installed":…,"size_mb":…,"path":…}
std::string model_status_json(const ModelStatus& status);
// {"model_name":…,"downloaded_bytes":…,"total_bytes":…,"progress":…}
std::string download_progress_json(const DownloadProgress& progress);

// The application data folder joined with "models".
Result<std::filesystem::path> models_dir(const AppHandle& app);
// The longest model name: a file name, with room for ".partial" after it.
inline constexpr std::size_t kMaxModelNameBytes = kMaxLocalModelBytes;
// The models folder joined with `name`; a name that is not a plain file name
// (empty, ".", "..", a separator, a backslash or a NUL) or is longer than
// `kMaxModelNameBytes` is refused.
Result<std::filesystem::path> model_path(const AppHandle& app, std::string_view name);

// The repository's file base: ZEMTI_MODEL_BASE_URL when set, else the public
// whisper.cpp model repository.
std::string model_base_url();
// The base, "/" and the name percent-encoded as one path segment.
std::string model_url(std::string_view name);

Result<ModelStatus> model_file_status(AppHandle& app, std::string_view name);
// An absent name means `configured`, the settings' local_model as the caller read it.
Result<ModelStatus> get_model_status(AppHandle& app, std::optional<std::string> name, std::string_view configured);
// Succeeds without doing anything when the file is not there.
Status delete_model(AppHandle& app, std::string_view name);
// The floor of a model download: less than 1 KiB/s on average over 30 s ends
// it with an error.
inline constexpr LowSpeedLimit kDownloadFloor{1024, std::chrono::seconds(30)};

// Streams the model into "<name>.partial", emitting "model-download-progress",
// and renames it into place once complete; answers the model's status. A model
// already present is answered at once without network access. An absent name
// means `configured`. A ".partial" left by an earlier download is removed
// first, the new one is created exclusively (never through a link), and it is
// removed on every failure. A second download of a model that is being
// downloaded, in this process or another, is refused. A stop requested through
// `stop` ends the download within about a second. Runs long: never on a
// thread that other commands share.
Result<ModelStatus> download_default_model(AppHandle& app, std::optional<std::string> name, std::string_view configured,
                                           std::stop_token stop = {}, LowSpeedLimit floor = kDownloadFloor);

// Removes the ".partial" files in `models` that no running download holds
// (those left by a run that was killed); answers how many.
int remove_stale_partial_downloads(const std::filesystem::path& models);

namespace detail {
// The exclusive create (mode 0600, never through a link) and the lock of a
// download's ".partial": the open file, locked, once `path` still names it;
// otherwise a negative errno: -EEXIST when the name is taken, -ESTALE when
// the new file lost its name before it was locked (a sweep elsewhere took it
// for a left-over), -EWOULDBLOCK when the lock stayed taken for a second.
// `before_lock` runs between the create and the lock (tests sweep there).
int create_locked_partial(const std::filesystem::path& path, const std::function<void()>& before_lock = {});
}  // namespace detail

}  // namespace zemti
