#include "common/temp_files.hpp"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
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

// The marked files, readable from a signal handler: a slot is free, being
// filled, marked, or being removed by the handler.
enum SlotState : int { kFree = 0, kFilling = 1, kMarked = 2, kRemoving = 3 };
struct Slot {
  std::atomic<int> state{kFree};
  char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free);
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

TempFileMark::TempFileMark(const std::filesystem::path& path) : slot_(-1) {
  const std::string& text = path.native();
  if (text.size() >= PATH_MAX) return;
  for (int i = 0; i < kSlots; ++i) {
    int free = kFree;
    if (!g_slots[i].state.compare_exchange_strong(free, kFilling)) continue;
    std::memcpy(g_slots[i].path, text.c_str(), text.size() + 1);
    g_slots[i].state.store(kMarked);
    slot_ = i;
    return;
  }
}

TempFileMark::~TempFileMark() {
  if (slot_ < 0) return;
  int marked = kMarked;
  // A slot the handler is removing is left as it is: the process is ending.
  g_slots[slot_].state.compare_exchange_strong(marked, kFree);
}

void remove_marked_temp_files() {
  for (auto& slot : g_slots) {
    int marked = kMarked;
    if (slot.state.compare_exchange_strong(marked, kRemoving)) ::unlink(slot.path);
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
