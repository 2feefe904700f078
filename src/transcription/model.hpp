#pragma once
// The models folder inside the application data folder: model paths, status,
// delete and the streamed download with its progress events. The operations
// block the calling thread (file work and the transfer); run them on the
// runtime's blocking pool.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"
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
// Streams the model into "<name>.partial", emitting "model-download-progress",
// and renames it into place once complete; answers the model's status. A model
// already present is answered at once without network access. An absent name
// means `configured`.
Result<ModelStatus> download_default_model(AppHandle& app, std::optional<std::string> name,
                                           std::string_view configured);

}  // namespace zemti
