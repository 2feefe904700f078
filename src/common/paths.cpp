/*
 * Finds the per-user data and runtime folders from the environment, and creates or tightens
 * folders so that only this user can reach them. Errors are reported as the system's reason text.
 */
#include "common/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/net_limits.hpp"

namespace zemti {

std::optional<std::filesystem::path> user_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is ignored, and HOME is used instead.
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg);
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir() {
  const char* over = std::getenv("ZEMTI_DATA_DIR");
  // The override is taken as it is, relative or not.
  if (over && *over) return std::filesystem::path(over);
  auto base = user_data_dir();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

namespace {
bool is_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

Status create_private_dir(const std::filesystem::path& dir) {
  // An empty path succeeds without making anything.
  if (dir.empty() || ::mkdir(dir.c_str(), 0700) == 0) return {};
  int e = errno;
  if (e == ENOENT) {
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      // Example: for /a/b/c with only /a present, making c fails with ENOENT, the recursive call
      // makes b, and then c is made.
      if (auto made = create_private_dir(parent); !made) return made;
      if (::mkdir(dir.c_str(), 0700) == 0) return {};
      e = errno;
    }
  }
  // stat follows links, so an existing folder or a link to one counts as success; any other file
  // gives the ENOTDIR text.
  if (e == EEXIST) return is_dir(dir) ? Status{} : err(errno_text(ENOTDIR));
  return err(errno_text(e));
}

bool make_dir_private(const std::filesystem::path& dir) {
  // O_NOFOLLOW makes a link fail to open, and the mode is checked and changed through this same
  // descriptor.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bool changed = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
    // The owner and special bits are kept; for example, 0755 becomes 0700.
    const mode_t was = st.st_mode & 07777, now = st.st_mode & 07700;
    if (::fchmod(fd, now) == 0) {
      changed = true;
      ZLOG_INFO("zemti_lib", "Made {} private: it was open to other users (mode {:04o}, now {:04o})",
                quote_input(dir.string()), was, now);
    } else {
      ZLOG_WARN("zemti_lib", "Could not make {} private: {}", quote_input(dir.string()), errno_text(errno));
    }
  }
  ::close(fd);
  return changed;
}

std::filesystem::path user_runtime_dir() {
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && dir[0] == '/') return dir;
  std::filesystem::path own = "/tmp/zemti-runtime-" + std::to_string(::getuid());
  ::mkdir(own.c_str(), 0700);
  struct stat st {};
  // lstat does not follow links. Whatever mkdir returned, the folder must be ours and must have no
  // group or other bits.
  if (::lstat(own.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
    return own;
  return {};
}

}  // namespace zemti
