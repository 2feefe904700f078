#pragma once
// The self-updater: reads the update manifest from the configured endpoint,
// and downloads, verifies and installs the newer executable it names.
//
// Manifest (JSON):
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of a .minisig file>"}}}
//
// The package is streamed to a temporary file beside the running executable
// while its minisign signature is computed; only a complete package whose
// signature verifies against the configured key is flushed and renamed over
// the executable. On any failure the executable is untouched and the
// temporary file is removed.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/http.hpp"
#include "common/net_limits.hpp"
#include "common/result.hpp"

namespace zemti {

// The manifest's platform key of this build, e.g. "linux-x86_64".
extern const char* const kUpdatePlatform;
// Environment variable that replaces the built-in endpoint (tests use it).
inline constexpr const char* kUpdateUrlVar = "ZEMTI_UPDATE_URL";
// Largest manifest read, and largest package accepted.
inline constexpr std::size_t kMaxManifestBytes = kUpdateManifestLimit;
inline constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{1} << 30;

struct UpdaterConfig {
  std::string endpoint;              // https URL whose path ends in "/update.json" (http for loopback only)
  std::string public_key;            // 152 characters of base64: a whole minisign public key file
  std::filesystem::path executable;  // the file an update replaces
  std::string current_version = ZEMTI_VERSION;
  std::string platform = kUpdatePlatform;
};

// The build's endpoint (or ZEMTI_UPDATE_URL when set) and public key, for the
// given executable.
UpdaterConfig build_updater_config(std::filesystem::path executable);

// Whether `url` may be fetched by the updater: https, or http to a loopback
// address; with `manifest`, its path must end in "/update.json".
Status check_update_url(std::string_view url, bool manifest);

// Whether the updater may follow a redirect to `url`: https, or plain http
// to a loopback address.
Status check_update_hop(std::string_view url);

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// Reads a manifest's text: nothing when it offers no version above `current`,
// else the update for `platform` (its package URL checked). A malformed
// manifest is an error.
Result<std::optional<UpdateInfo>> read_update_manifest(std::string_view text, std::string_view current,
                                                       std::string_view platform);

struct UpdateEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind;
  std::optional<std::uint64_t> content_length;  // Started: the announced length, if any
  std::uint64_t chunk_length = 0;               // Progress: bytes since the previous event
};

class Updater {
 public:
  Updater(UpdaterConfig config, HttpClient client);

  // Fetches the manifest. An update is answered only when its version is a
  // valid semantic version above the running one; it is kept for
  // download_and_install. A malformed manifest or setting is an error.
  Result<std::optional<UpdateInfo>> check();

  // Installs the update found by the last check, reporting "Started", then
  // "Progress" for the bytes received, then "Finished" once the whole package
  // has arrived; the signature is checked and the executable replaced after.
  Status download_and_install(const std::function<void(const UpdateEvent&)>& on_event);

  const UpdaterConfig& config() const { return config_; }

 private:
  Status install(const UpdateInfo& info, const std::function<void(const UpdateEvent&)>& on_event);

  UpdaterConfig config_;
  HttpClient client_;
  std::mutex mu_;
  std::optional<UpdateInfo> pending_;
  bool installing_ = false;
};

// What the pages receive: {"version","notes","pub_date"} or null.
std::string update_info_json(const std::optional<UpdateInfo>& info);
// {"event":"Started","data":{"contentLength":N|null}}, {"event":"Progress","data":{"chunkLength":N}},
// {"event":"Finished"}.
std::string update_event_json(const UpdateEvent& event);

}  // namespace zemti
