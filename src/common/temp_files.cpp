#include "common/temp_files.hpp"

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "common/log.hpp"

namespace zemti {
namespace {

constexpr std::string_view kTarget = "zemti_lib";

// The marked files, readable from a signal handler. A slot is free, being
// filled with its path, held while its file is being made, marked (the file
// is ours), or being removed by the removal.
enum SlotState : int { kFree = 0, kFilling = 1, kMaking = 2, kMarked = 3, kRemoving = 4 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
// Set by the removal: from then on no file is made.
std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free);
// How long the removal waits for files being made.
constexpr long kMakingWaitMs = 2000;
constexpr int kSlots = 32;
Slot g_slots[kSlots];

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_hex8(std::string_view s) {
  if (s.size() != 8) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The pid of a name's writer when it is a plausible pid.
std::optional<pid_t> pid_of(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > 9) return std::nullopt;
  long n = std::stol(std::string(digits));
  if (n <= 0) return std::nullopt;
  return static_cast<pid_t>(n);
}

// Whether the temporary file `path` written by `pid` is left over: its
// writer is gone, or it has not been written to for a long time.
bool is_stale(const std::filesystem::path& path, pid_t pid) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtime);
  if (age > kStaleTempAge) return true;
  if (pid == ::getpid()) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// ".<file>.<pid>.<n>.<hex>.tmp" for one of `files`: the pid.
std::optional<pid_t> whole_file_temp_pid(std::string_view name, std::initializer_list<std::string_view> files) {
  constexpr std::string_view kSuffix = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kSuffix)) return std::nullopt;
  for (std::string_view file : files) {
    std::string_view rest = name.substr(1);
    if (!rest.starts_with(file) || rest.size() <= file.size() || rest[file.size()] != '.') continue;
    rest = rest.substr(file.size() + 1);
    rest.remove_suffix(kSuffix.size());
    // "<pid>.<n>.<hex>"
    auto first = rest.find('.');
    if (first == std::string_view::npos) continue;
    auto second = rest.find('.', first + 1);
    if (second == std::string_view::npos) continue;
    auto counter = rest.substr(first + 1, second - first - 1);
    if (!all_digits(counter) || !is_hex8(rest.substr(second + 1))) continue;
    return pid_of(rest.substr(0, first));
  }
  return std::nullopt;
}

// ".<exe>.update-<pid>-<hex>": the pid.
std::optional<pid_t> update_temp_pid(std::string_view name, std::string_view exe) {
  std::string prefix = "." + std::string(exe) + ".update-";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  auto dash = rest.find('-');
  if (dash == std::string_view::npos || !is_hex8(rest.substr(dash + 1))) return std::nullopt;
  return pid_of(rest.substr(0, dash));
}

template <typename PidOf>
int remove_matching(const std::filesystem::path& dir, PidOf pid_of_name) {
  int removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    auto pid = pid_of_name(name);
    if (!pid || !is_stale(entry.path(), *pid)) continue;
    if (::unlink(entry.path().c_str()) == 0) {
      ++removed;
      ZLOG_INFO(kTarget, "Removed a temporary file left by an earlier run: {}", entry.path().string());
    }
  }
  return removed;
}

}  // namespace

// Making a file: the slot is held (kMaking) from before the file exists
// until `make_file` has answered, and the termination signals are blocked on
// this thread meanwhile, so that a removal in a handler on this thread never
// waits for it. The removal sets `g_ending` before it looks at the slots; a
// maker sets its slot before it looks at `g_ending` (both sequentially
// consistent): either the maker sees the ending and makes nothing, or the
// removal sees the slot and waits for its answer.
int TempFileMark::make(const std::filesystem::path& path, const std::function<int()>& make_file) {
  drop();
  const std::string& text = path.native();
  sigset_t termination, before;
  sigemptyset(&termination);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&termination, signal);
  pthread_sigmask(SIG_BLOCK, &termination, &before);
  int slot = -1;
  if (text.size() < PATH_MAX) {
    for (int i = 0; i < kSlots && slot < 0; ++i) {
      int free = kFree;
      if (!g_slots[i].state.compare_exchange_strong(free, kFilling)) continue;
      std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
      g_slots[i].state.store(kMaking);
      slot = i;
    }
  }
  int fd = -ECANCELED;
  if (!g_ending.load()) fd = make_file();
  if (slot >= 0) {
    g_slots[slot].state.store(fd >= 0 ? kMarked : kFree);
    if (fd >= 0) slot_ = slot;
  }
  // A signal that came meanwhile is handled here, with the file marked.
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return fd;
}

TempFileMark::~TempFileMark() { drop(); }

void TempFileMark::drop() {
  if (slot_ < 0) return;
  int marked = kMarked;
  // A slot the removal has taken is left as it is: the process is ending.
  g_slots[slot_].state.compare_exchange_strong(marked, kFree);
  slot_ = -1;
}

void remove_marked_temp_files() {
  g_ending.store(true);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  const auto waited_ms = [&] {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
  };
  for (auto& slot : g_slots) {
    for (;;) {
      int state = slot.state.load();
      if (state == kMarked) {
        if (slot.state.compare_exchange_strong(state, kRemoving)) {
          ::unlink(slot.path);
          break;
        }
        continue;
      }
      if ((state != kFilling && state != kMaking) || waited_ms() >= kMakingWaitMs) break;
      const timespec step{0, 1'000'000};
      nanosleep(&step, nullptr);
    }
  }
}

int remove_stale_temp_files(const std::filesystem::path& dir, std::initializer_list<std::string_view> file_names) {
  return remove_matching(dir, [&](std::string_view name) { return whole_file_temp_pid(name, file_names); });
}

int remove_stale_update_files(const std::filesystem::path& executable) {
  if (executable.empty()) return 0;
  const std::string exe = executable.filename().string();
  auto dir = executable.parent_path();
  return remove_matching(dir.empty() ? std::filesystem::path(".") : dir,
                         [&](std::string_view name) { return update_temp_pid(name, exe); });
}

}  // namespace zemti
