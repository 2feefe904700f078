#include "common/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>

#include <fmt/format.h>

#include "common/net_limits.hpp"
#include "common/paths.hpp"
#include "common/temp_files.hpp"

namespace zemti {
namespace {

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
  constexpr int kMaxHops = 40;  // as the system's own lookup allows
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
  std::optional<mode_t> keep_mode;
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
        keep_mode = st.st_mode & 07777;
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
  if (keep_mode && ::fchmod(fd, *keep_mode) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write {}: {}", path.string(), errno_text(e)));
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

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  using Answer = Result<std::optional<std::string>>;
  // Nothing there: no file, a link to nothing, or a folder on the way that is
  // no folder.
  auto absent = [](int e) { return e == ENOENT || e == ENOTDIR; };
  const std::string too_large = fmt::format("larger than {}", limit_text(max_bytes));
  // Looked at before it is opened: opening a device or a FIFO may wait or
  // have effects of its own.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (absent(errno)) return std::optional<std::string>{};
    return Answer(err(errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return Answer(err("not a regular file"));
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return Answer(err(too_large));
  // Non-blocking, in case it was swapped for a FIFO meanwhile; checked again.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (absent(errno)) return std::optional<std::string>{};
    return Answer(err(errno_text(errno)));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Answer(err("not a regular file"));
  }
  std::string out;
  char buf[65536];
  for (;;) {
    // One byte past the bound tells a file that grew meanwhile.
    const std::size_t room = max_bytes + 1 - out.size();
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, room));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Answer(err(errno_text(e)));
    }
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) {
      ::close(fd);
      return Answer(err(too_large));
    }
  }
  ::close(fd);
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
