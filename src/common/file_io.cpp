#include "common/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "common/paths.hpp"
#include "common/temp_files.hpp"

namespace zemti {
namespace {

std::string sys_error(int e) { return std::strerror(e); }

std::string temp_name(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937 rng{std::random_device{}()};
  return fmt::format(".{}.{}.{}.{:08x}.tmp", path.filename().string(), getpid(), counter++, rng());
}

}  // namespace

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  auto dir = path.parent_path();
  if (!dir.empty()) {
    if (auto made = create_private_dir(dir); !made) {
      return err(fmt::format("Failed to create folder {}: {}", dir.string(), made.error()));
    }
  }
  auto tmp = (dir.empty() ? std::filesystem::path(".") : dir) / temp_name(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return err(fmt::format("Failed to write {}: {}", path.string(), sys_error(errno)));
  // Ours only once the exclusive open made it: from here a termination
  // signal removes it until it is renamed or removed here. (A name that
  // already existed is another program's and is never marked.)
  TempFileMark mark(tmp);
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write {}: {}", path.string(), sys_error(e)));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write {}: {}", path.string(), sys_error(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return err(fmt::format("Failed to write {}: {}", path.string(), sys_error(e)));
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
  if (fd < 0) return err(fmt::format("Failed to read {}: {}", path.string(), sys_error(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(fmt::format("Failed to read {}: {}", path.string(), sys_error(e)));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zemti
