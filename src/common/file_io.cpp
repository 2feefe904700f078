#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "common/net_limits.hpp"
#include "common/paths.hpp"
#include "common/temp_files.hpp"

namespace zemti {
namespace {

// Links followed one after another at most, as the system's own lookup allows.
constexpr int kMaxHops = 40;

std::string temp_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format(".{}.{}.{}.{:08x}.tmp", path.filename().string(), getpid(), counter++, rng());
}

// Writes all of `bytes` to `fd`, flushes and closes it. On any failure the
// file `written` (the one `fd` was opened on) is removed and the error names
// `path`, the file the caller is writing.
Status fill_and_close(int fd, const std::filesystem::path& written, const std::filesystem::path& path,
                      std::string_view bytes) {
  auto fail = [&](int e, bool close_it) {
    if (close_it) ::close(fd);
    ::unlink(written.c_str());
    return err(fmt::format("Failed to write {}: {}", path.string(), errno_text(e)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, true);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno, true);
  if (::close(fd) != 0) return fail(errno, false);
  return {};
}

// The file a write of `path` replaces: `path` itself when it is no link, else
// the final target of the link (relative targets from the link's own folder).
Result<std::filesystem::path> final_target(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) return p;
      return err(fmt::format("Failed to write {}: {}", p.string(), errno_text(errno)));
    }
    if (!S_ISLNK(st.st_mode)) return p;
    std::error_code ec;
    std::filesystem::path to = std::filesystem::read_symlink(p, ec);
    if (ec) return err(fmt::format("Failed to write {}: {}", p.string(), ec.message()));
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  return err(fmt::format("Failed to write {}: {}", path.string(), errno_text(ELOOP)));
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& given, std::string_view bytes, AtLink at_link) {
  std::filesystem::path path = given;
  bool through_link = false;
  // What the replaced file had: its permission bits, owner and group.
  std::optional<struct stat> keep;
  if (at_link == AtLink::Follow) {
    auto target = final_target(given);
    if (!target) return err(target.error());
    through_link = *target != given;
    path = std::move(target).value();
    if (through_link) {
      // The target's folder is the user's: it is never created here, and only
      // a regular file there is replaced.
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return err(fmt::format("Failed to write {}: not a regular file", path.string()));
        keep = st;
      }
    }
  }
  auto dir = path.parent_path();
  if (!dir.empty() && !through_link) {
    if (auto made = create_private_dir(dir); !made) {
      return err(fmt::format("Failed to create folder {}: {}", dir.string(), made.error()));
    }
  }
  auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) / temp_name(path);
  // Made and marked as one step: a termination signal removes it until it is
  // renamed or removed here. (A name that already existed is another
  // program's and is never marked.)
  TempFileMark mark;
  const int fd = mark.make(tmp, [&] {
    const int made = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    return made >= 0 ? made : -errno;
  });
  if (fd < 0) return err(fmt::format("Failed to write {}: {}", path.string(), errno_text(-fd)));
  if (keep) {
    // Another user's file stays theirs (root writing through a link in its
    // folder): owner and group first, as a change of owner may clear mode bits.
    auto fail = [&](std::string why) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return err(fmt::format("Failed to write {}: {}", path.string(), why));
    };
    struct stat made {};
    if (::fstat(fd, &made) != 0) return fail(errno_text(errno));
    if ((made.st_uid != keep->st_uid || made.st_gid != keep->st_gid) && ::fchown(fd, keep->st_uid, keep->st_gid) != 0) {
      return fail(fmt::format("cannot give the new file the old one's owner and group ({})", errno_text(errno)));
    }
    if (::fchmod(fd, keep->st_mode & 07777) != 0) return fail(errno_text(errno));
  }
  if (auto filled = fill_and_close(fd, tmp, path, bytes); !filled) return filled;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write {}: {}", path.string(), errno_text(e)));
  }
  // Make the rename itself durable.
  int dfd = ::open((dir.empty() ? std::filesystem::path(".") : dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(fmt::format("Failed to read {}: {}", path.string(), errno_text(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(fmt::format("Failed to read {}: {}", path.string(), errno_text(e)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool owned_by_us_or_root(const struct stat& st) { return st.st_uid == ::geteuid() || st.st_uid == 0; }

// Opens the folder of `path` (for a name without one, the folder `from`)
// and gives the last part of the name; answers the system's error, or 0.
int open_parent(int from, const std::filesystem::path& path, Fd& dir, std::string& name) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  Fd d(::openat(from, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return errno;
  dir = std::move(d);
  name = path.filename().string();
  return 0;
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                     FileOwners owners) {
  using Answer = Result<std::optional<std::string>>;
  // Nothing there: no file, a link to nothing, or a folder on the way that is
  // no folder.
  auto absent = [](int e) { return e == ENOENT || e == ENOTDIR; };
  const std::string too_large = fmt::format("larger than {}", limit_text(max_bytes));
  const bool ours_only = owners == FileOwners::Ours;
  // Link by link: each is looked at through a descriptor of the link itself,
  // and its target read from that same descriptor.
  Fd dir;
  std::string name;
  if (const int e = open_parent(AT_FDCWD, path, dir, name)) {
    return absent(e) ? Answer(std::optional<std::string>{}) : Answer(err(errno_text(e)));
  }
  if (name.empty() || name == "." || name == "..") return Answer(err("not a regular file"));
  struct stat st {};
  Fd fd;
  for (int hop = 0;; ++hop) {
    if (hop == kMaxHops) return Answer(err(errno_text(ELOOP)));
    // Looked at before it is opened: opening a device or a FIFO may wait or
    // have effects of its own.
    Fd entry(::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.fd < 0) {
      if (absent(errno)) return std::optional<std::string>{};
      return Answer(err(errno_text(errno)));
    }
    if (::fstat(entry.fd, &st) != 0) return Answer(err(errno_text(errno)));
    if (S_ISLNK(st.st_mode)) {
      if (ours_only && !owned_by_us_or_root(st)) return Answer(err("a link owned by another user"));
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(entry.fd, "", target, sizeof target);
      if (n < 0) return Answer(err(errno_text(errno)));
      if (static_cast<std::size_t>(n) >= sizeof target) return Answer(err(errno_text(ENAMETOOLONG)));
      const std::filesystem::path to(std::string(target, static_cast<std::size_t>(n)));
      if (const int e = open_parent(to.is_absolute() ? AT_FDCWD : dir.fd, to, dir, name)) {
        return absent(e) ? Answer(std::optional<std::string>{}) : Answer(err(errno_text(e)));
      }
      if (name.empty() || name == "." || name == "..") return Answer(err("not a regular file"));
      continue;
    }
    if (!S_ISREG(st.st_mode)) return Answer(err("not a regular file"));
    // Non-blocking and not through a link, in case the name was given to
    // something else meanwhile; what was opened is looked at again below.
    fd = Fd(::openat(dir.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (fd.fd < 0) {
      if (errno == ELOOP) continue;  // a link now: followed as one
      if (absent(errno)) return std::optional<std::string>{};
      return Answer(err(errno_text(errno)));
    }
    break;
  }
  if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return Answer(err("not a regular file"));
  if (ours_only && !owned_by_us_or_root(st)) return Answer(err("owned by another user"));
  if (ours_only && (st.st_mode & (S_IWGRP | S_IWOTH))) return Answer(err("writable by others"));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return Answer(err(too_large));
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the bound tells a file that grew meanwhile.
    const std::size_t room = max_bytes + 1 - out.size();
    ssize_t n = ::read(fd.fd, buf, std::min(sizeof buf, room));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Answer(err(errno_text(errno)));
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return Answer(err(too_large));
  }
  return std::optional<std::string>(std::move(out));
}

Status write_new_file(const std::filesystem::path& path, std::string_view bytes, bool* taken) {
  if (taken) *taken = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (taken) *taken = errno == EEXIST;
    return err(fmt::format("Failed to write {}: {}", path.string(), errno_text(errno)));
  }
  return fill_and_close(fd, path, path, bytes);
}

}  // namespace zemti
