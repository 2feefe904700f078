#pragma once
// Our temporary files: the ones being written right now are removed when the
// process is ended by SIGTERM, SIGINT or SIGHUP, and the ones an earlier run
// left behind (killed, or lost power) are removed at start-up.
//
// Names (pid: the writing process; n: a counter; hex: 8 random hex digits):
//   ".<file>.<pid>.<n>.<hex>.tmp"  beside a file written whole (write_file_atomic)
//   ".<exe>.update-<pid>-<hex>"    beside the executable an update replaces
#include <chrono>
#include <filesystem>
#include <string_view>

namespace zemti {

// Marks `path` as a temporary file being written: a termination signal removes
// it until the mark is dropped. Mark only after the exclusive open (O_EXCL)
// that created the file succeeded, never before: a name that already exists
// belongs to someone else. Drop the mark after renaming or removing the file.
// A signal between the open and the mark leaves the file behind for the
// start-up sweep. Best effort: a few dozen files at once.
class TempFileMark {
 public:
  explicit TempFileMark(const std::filesystem::path& path);
  ~TempFileMark();
  TempFileMark(const TempFileMark&) = delete;
  TempFileMark& operator=(const TempFileMark&) = delete;

 private:
  int slot_;
};

// Removes every file marked now; safe in a signal handler. The shell's
// wind-down calls it on every way out (quit, relaunch, termination signals).
void remove_marked_temp_files();

// A temporary file older than this is stale even when a process with the
// pid in its name is running (pids are reused).
inline constexpr std::chrono::minutes kStaleTempAge{10};

// Removes, in `dir`, the temporary files of whole-file writes of `file_names`
// (for example "settings.json") left by processes that are no longer running,
// or not written to for `kStaleTempAge`. Returns how many were removed.
int remove_stale_temp_files(const std::filesystem::path& dir, std::initializer_list<std::string_view> file_names);

// The same for the update files left beside `executable`.
int remove_stale_update_files(const std::filesystem::path& executable);

}  // namespace zemti
