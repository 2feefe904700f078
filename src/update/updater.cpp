/*
 * Checks for a newer executable and installs it. check validates the settings, fetches the
 * manifest under a size bound and keeps what read_update_manifest finds in pending_.
 * download_and_install takes that update under mu_ and passes it to install. install starts the
 * signature verifier and streams the package into a PackageFile beside the executable, feeding the
 * verifier as it goes. It renames the file over the executable only once the whole package has
 * arrived and verified.
 */
#include "update/updater.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/json_limits.hpp"
#include "common/log.hpp"
#include "common/net_limits.hpp"
#include "common/temp_files.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "update/update_build_settings.hpp"

namespace zemti {

#if defined(__x86_64__)
const char* const kUpdatePlatform = "linux-x86_64";
#elif defined(__aarch64__)
const char* const kUpdatePlatform = "linux-aarch64";
#elif defined(__i386__)
const char* const kUpdatePlatform = "linux-i686";
#elif defined(__arm__)
const char* const kUpdatePlatform = "linux-armv7";
#else
#error "no update platform key for this architecture"
#endif

namespace {

constexpr const char* kTarget = "zemti_lib::updater";
// A stalled package download (under 1 byte/s over a whole minute) is ended;
// there is no total time-out for a large package.
constexpr LowSpeedLimit kDownloadLowSpeed{1, std::chrono::seconds(60)};
// Progress is reported in steps of at least this many bytes (and at the end).
constexpr std::uint64_t kProgressStep = 256 * 1024;
constexpr std::size_t kMaxManifestDepth = 32;

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* raw = nullptr;
  // A part the URL lacks, or any lookup error, gives no value; otherwise curl's string is freed
  // once it has been copied.
  if (curl_url_get(u, part, &raw, 0) != CURLUE_OK || !raw) return std::nullopt;
  std::unique_ptr<char, CurlFree> owned(raw);
  return std::string(raw);
}

Result<json> parse_manifest(const std::string& text) {
  auto parsed = parse_json_bounded(text, kMaxManifestDepth);
  if (parsed) return parsed;
  // A depth error is recognised by the message prefix parse_json_bounded uses, so it gets its own
  // text; any other parse error becomes the plain invalid-JSON message.
  if (parsed.error().rfind("nesting deeper", 0) == 0) return err("The update manifest is nested too deeply");
  return err("The update manifest is not valid JSON");
}

Result<std::optional<std::string>> optional_text(const json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return err(fmt::format("The update manifest's \"{}\" is not a text", key));
  return std::optional<std::string>(it->get<std::string>());
}

// The temporary file a package is written to, beside the executable it will
// replace; removed unless it was installed.
class PackageFile {
 public:
  // Closes a descriptor that is still open and deletes the file unless install_over renamed it
  // into place, so every early return in install cleans up.
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !installed_) ::unlink(path_.c_str());
  }

  Status create(const std::filesystem::path& executable) {
    auto dir = executable.parent_path();
    std::random_device rd;
    int error = EEXIST;
    // Up to eight random names are tried; only a name clash (EEXIST) leads to another try, and any
    // other error ends the loop with its text.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // A hidden name in the executable's own directory, e.g. ".zemti.update-4242-0a1b2c3d" for an
      // executable named zemti, so the later rename stays within one directory.
      auto name = fmt::format(".{}.update-{}-{:08x}", executable.filename().string(), getpid(), rd());
      auto p = dir / name;
      // Made and marked as one step: a termination signal removes it until
      // it is installed. A name that already existed is not ours.
      const int fd = mark_.make(p, [&] {
        const int made = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // The callback returns the descriptor, or the negated errno so the failure text can be
        // recovered below.
        return made >= 0 ? made : -errno;
      });
      if (fd >= 0) {
        fd_ = fd;
        path_ = p;
        return {};
      }
      error = -fd;
      if (error != EEXIST) break;
    }
    return err(fmt::format("Cannot write the update beside {}: {}", executable.string(), errno_text(error)));
  }

  Status write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return err(fmt::format("Cannot write the update: {}", errno_text(errno)));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes the file, gives it the executable's permissions and renames it
  // over the executable.
  Status install_over(const std::filesystem::path& executable) {
    auto fail = [&](const char* what, int e) {
      return err(fmt::format("Cannot install the update ({}): {}", what, errno_text(e)));
    };
    struct stat st {};
    // Keeps only the permission bits of the file being replaced, or uses 0755 when stat fails.
    mode_t mode = ::stat(executable.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0755;
    if (::fchmod(fd_, mode) != 0) return fail("permissions", errno);
    // Data is flushed before the rename so the renamed file's content has reached the disk first.
    if (::fsync(fd_) != 0) return fail("flush", errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail("close", errno);
    // rename replaces the old executable in one step, with no moment when that path names no file.
    if (::rename(path_.c_str(), executable.c_str()) != 0) return fail("rename", errno);
    installed_ = true;
    mark_.drop();
    auto dir = executable.parent_path();
    // Flushes the directory so the rename itself is durable; a directory that cannot be opened
    // does not change the result.
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return {};
  }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  TempFileMark mark_;  // dropped after the file is removed or installed
  bool installed_ = false;
};

}  // namespace

Status check_update_url(std::string_view url, bool manifest) {
  const char* rule = manifest ? "The update endpoint must be an https URL ending in \"/update.json\" (plain http "
                                "only for a loopback address)"
                              : "The update package URL must be https (plain http only for a loopback address)";
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  // The text is parsed by curl's URL API; any text it refuses is reported with the rule and the
  // quoted input.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return err(fmt::format("{}: \"{}\" is not a URL", rule, quote_input(url)));
  }
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto path = url_part(u.get(), CURLUPART_PATH);
  if (!scheme || !host) return err(fmt::format("{}: \"{}\" is not a URL", rule, quote_input(url)));
  bool secure = *scheme == "https" || (*scheme == "http" && is_loopback_host(*host));
  bool path_ok = !manifest || (path && path->ends_with("/update.json"));
  if (!secure || !path_ok) return err(fmt::format("{}: \"{}\"", rule, quote_input(url)));
  return {};
}

Status check_update_hop(std::string_view url) {
  if (is_secure_or_loopback_url(url)) return {};
  return err("the updater follows only https, and plain http to a loopback address");
}

UpdaterConfig build_updater_config(std::filesystem::path executable) {
  UpdaterConfig c;
  c.endpoint = kBuildUpdateEndpoint;
  if (const char* over = std::getenv(kUpdateUrlVar)) c.endpoint = over;
  c.public_key = kBuildUpdatePublicKey;
  c.executable = std::move(executable);
  return c;
}

Updater::Updater(UpdaterConfig config, HttpClient client) : config_(std::move(config)), client_(std::move(client)) {}

Result<std::optional<UpdateInfo>> Updater::check() {
  using Answer = Result<std::optional<UpdateInfo>>;
  // The key, endpoint and running version are checked before any request is made, so a bad setting
  // fails without network traffic.
  if (auto key = MinisignPublicKey::from_setting(config_.public_key); !key) return Answer(err(key.error()));
  if (auto ok = check_update_url(config_.endpoint, true); !ok) return Answer(err(ok.error()));
  if (!SemVer::parse(config_.current_version)) {
    return Answer(err(fmt::format("The running version \"{}\" is not valid", quote_input(config_.current_version))));
  }

  std::string body;
  bool too_large = false;
  HttpRequest req;
  req.url = config_.endpoint;
  req.follow_redirects = true;
  req.check_hop = check_update_hop;
  req.headers.emplace_back("Accept", "application/json");
  req.on_chunk = [&](std::string_view chunk) {
    // Returning false stops the transfer as soon as the body would pass kMaxManifestBytes; nothing
    // past the bound is kept.
    if (body.size() + chunk.size() > kMaxManifestBytes) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto sent = client_.send(req);
  // This is checked before the send result, so a stop caused by the size bound is reported as
  // such, whatever send answers.
  if (too_large) return Answer(err(fmt::format("The update manifest is larger than {} bytes", kMaxManifestBytes)));
  if (!sent) return Answer(err(fmt::format("Could not check for updates: {}", sent.error())));
  if (sent->status == 204) return std::optional<UpdateInfo>{};
  if (sent->status < 200 || sent->status > 299) {
    return Answer(err(fmt::format("The update server answered {}", status_line(sent->status))));
  }

  auto read = read_update_manifest(body, config_.current_version, config_.platform);
  if (!read) return read;
  std::lock_guard lock(mu_);
  // The result is stored even when empty, so a check that finds no update clears an earlier
  // pending one and download_and_install then refuses.
  pending_ = *read;
  return read;
}

Result<std::optional<UpdateInfo>> read_update_manifest(std::string_view text, std::string_view running,
                                                       std::string_view platform) {
  using Answer = Result<std::optional<UpdateInfo>>;
  // The running version is checked first. Notes, date and the platform entry are read only once a
  // newer version is found, so an older or equal offer with malformed notes or platforms answers
  // nothing rather than an error.
  auto current = SemVer::parse(running);
  if (!current) return Answer(err(fmt::format("The running version \"{}\" is not valid", quote_input(running))));
  auto parsed = parse_manifest(std::string(text));
  if (!parsed) return Answer(err(parsed.error()));
  const json& m = *parsed;
  if (!m.is_object()) return Answer(err("The update manifest is not a JSON object"));
  auto v = m.find("version");
  if (v == m.end() || !v->is_string()) return Answer(err("The update manifest has no version"));
  const std::string version = v->get<std::string>();
  auto offered = SemVer::parse(version);
  if (!offered) {
    return Answer(
        err(fmt::format("The update manifest's version \"{}\" is not a valid semantic version", quote_input(version))));
  }
  // Only strictly higher precedence counts: running 0.2.0, an offer of 0.2.0-rc.1 or of 0.2.0+b2
  // answers nothing.
  if (!(*current < *offered)) {
    ZLOG_INFO(kTarget, "No update: the manifest offers {}, running {}", quote_input(version), running);
    return std::optional<UpdateInfo>{};
  }

  UpdateInfo info;
  info.version = version;
  auto notes = optional_text(m, "notes");
  if (!notes) return Answer(err(notes.error()));
  info.notes = *notes;
  auto date = optional_text(m, "pub_date");
  if (!date) return Answer(err(date.error()));
  info.pub_date = *date;
  auto platforms = m.find("platforms");
  if (platforms == m.end() || !platforms->is_object()) return Answer(err("The update manifest has no platforms"));
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end() || !entry->is_object()) {
    return Answer(err(fmt::format("The update manifest has no package for {}", platform)));
  }
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string()) {
    return Answer(err(fmt::format("The update manifest's {} entry needs a url and a signature", platform)));
  }
  info.url = url->get<std::string>();
  info.signature = signature->get<std::string>();
  // The package URL is checked here with the package rule, which has no path requirement, so
  // pending_ is only ever filled with a checked URL.
  if (auto ok = check_update_url(info.url, false); !ok) return Answer(err(ok.error()));

  ZLOG_INFO(kTarget, "Update available: {} (running {})", quote_input(version), running);
  return std::optional<UpdateInfo>(std::move(info));
}
Status Updater::download_and_install(const std::function<void(const UpdateEvent&)>& on_event) {
  UpdateInfo info;
  {
    std::lock_guard lock(mu_);
    // The flag and the copy of the update are taken under mu_, and the lock is released for the
    // download, so a second call made while one runs is refused rather than left waiting.
    if (installing_) return err("An update is already being installed");
    if (!pending_) return err("There is no update to install: check for updates first");
    info = *pending_;
    installing_ = true;
  }
  Status done = install(info, on_event);
  std::lock_guard lock(mu_);
  installing_ = false;
  // pending_ is cleared only after a successful install; a failed one can be retried without a new
  // check.
  if (done) pending_.reset();
  return done;
}

Status Updater::install(const UpdateInfo& info, const std::function<void(const UpdateEvent&)>& on_event) {
  // The key and signature are parsed and the verifier started before any file is created, so a
  // malformed or wrongly keyed signature fails with nothing written.
  auto key = MinisignPublicKey::from_setting(config_.public_key);
  if (!key) return err(key.error());
  auto sig = MinisignSignature::from_base64(info.signature);
  if (!sig) return err(sig.error());
  auto verifier = MinisignVerifier::start(*key, *sig);
  if (!verifier) return err(verifier.error());

  if (config_.executable.empty() || !config_.executable.is_absolute()) {
    return err("Cannot install the update: the location of this program's executable is unknown");
  }
  PackageFile file;
  if (auto created = file.create(config_.executable); !created) return created;
  ZLOG_INFO(kTarget, "Downloading update {} from {}", quote_input(info.version), quote_input(info.url));

  auto emit = [&](const UpdateEvent& e) {
    if (on_event) on_event(e);
  };
  std::optional<std::string> local_error;
  std::optional<std::uint64_t> announced;
  long status = 0;
  std::uint64_t received = 0;
  std::uint64_t unreported = 0;

  HttpRequest req;
  req.url = info.url;
  req.follow_redirects = true;
  req.check_hop = check_update_hop;
  req.timeout = std::chrono::milliseconds(0);
  req.low_speed = kDownloadLowSpeed;
  // Called with the status and the announced length: a non-2xx status, or a length above
  // kMaxPackageBytes, stops the transfer before any body byte is written.
  req.on_head = [&](long code, std::optional<std::uint64_t> length) {
    status = code;
    if (code < 200 || code > 299) return false;
    if (length && *length > kMaxPackageBytes) {
      local_error = fmt::format("The update package is too large ({} bytes)", *length);
      return false;
    }
    announced = length;
    emit({UpdateEvent::Kind::Started, length, 0});
    return true;
  };
  req.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    // The running total is checked before writing, so bytes beyond the announced length or the
    // package bound reach neither the file nor the verifier.
    if (announced && received > *announced) {
      local_error = fmt::format("The update package is larger than announced ({} bytes)", *announced);
      return false;
    }
    if (received > kMaxPackageBytes) {
      local_error = fmt::format("The update package is larger than {} bytes", kMaxPackageBytes);
      return false;
    }
    if (auto w = file.write_all(chunk); !w) {
      local_error = w.error();
      return false;
    }
    verifier->update(chunk);
    unreported += chunk.size();
    // Progress is batched: with 16 KiB chunks, one Progress event of 262144 bytes follows every
    // 16th chunk.
    if (unreported >= kProgressStep) {
      emit({UpdateEvent::Kind::Progress, std::nullopt, unreported});
      unreported = 0;
    }
    return true;
  };

  auto sent = client_.send(req);
  // Errors are ranked: the updater's own reason for stopping comes first, then a non-2xx status
  // seen in on_head, then the transport error. A status of 0 after a successful send means on_head
  // never ran, so the send's own status is reported.
  if (local_error) return err(*local_error);
  if (status != 0 && (status < 200 || status > 299)) {
    return err(fmt::format("The update download failed: the server answered {}", status_line(status)));
  }
  if (!sent) return err(fmt::format("The update download failed: {}", sent.error()));
  if (status == 0) {
    return err(fmt::format("The update download failed: the server answered {}", status_line(sent->status)));
  }
  // An announced length must be met exactly; a shorter body means the connection ended early.
  if (announced && received != *announced) {
    return err(fmt::format("The update package is incomplete ({} of {} bytes)", received, *announced));
  }
  if (unreported > 0) emit({UpdateEvent::Kind::Progress, std::nullopt, unreported});
  emit({UpdateEvent::Kind::Finished, std::nullopt, 0});

  // Verification comes after Finished and before install_over, so a package that fails it is
  // deleted with the PackageFile instead of being installed.
  if (auto verified = verifier->finish(); !verified) {
    ZLOG_WARN(kTarget, "Update {} refused: {}", quote_input(info.version), verified.error());
    return verified;
  }
  if (auto installed = file.install_over(config_.executable); !installed) return installed;
  ZLOG_INFO(kTarget, "Update {} installed at {}", quote_input(info.version), config_.executable.string());
  return {};
}

std::string update_info_json(const std::optional<UpdateInfo>& info) {
  if (!info) return "null";
  // ordered_json keeps the keys in insertion order, and absent notes or date are written as null
  // rather than left out.
  ordered_json j;
  j["version"] = info->version;
  j["notes"] = info->notes ? json(*info->notes) : json(nullptr);
  j["pub_date"] = info->pub_date ? json(*info->pub_date) : json(nullptr);
  return dump_compact(j);
}

std::string update_event_json(const UpdateEvent& event) {
  ordered_json j;
  switch (event.kind) {
    case UpdateEvent::Kind::Started:
      j["event"] = "Started";
      j["data"]["contentLength"] = event.content_length ? json(*event.content_length) : json(nullptr);
      break;
    case UpdateEvent::Kind::Progress:
      j["event"] = "Progress";
      j["data"]["chunkLength"] = event.chunk_length;
      break;
    case UpdateEvent::Kind::Finished: j["event"] = "Finished"; break;
  }
  return dump_compact(j);
}

}  // namespace zemti
