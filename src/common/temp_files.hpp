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
// it until the mark is dropped. Register before creating the file and drop the
// mark after renaming or removing it. Best effort: a few dozen files at once.
class TempFileMark {
 public:
  explicit TempFileMark(const std::filesystem::path& path);
  ~TempFileMark();
  TempFileMark(const TempFileMark&) = delete;
  TempFileMark& operator=(const TempFileMark&) = delete;

 private:
  int slot_;
};

// Removes every file marked now; safe in a signal handler. For the ways out
// that end the process without a handler of ours (quit, the shell's own
// signal handling).
void remove_marked_temp_files();

// Installs the handlers of SIGTERM, SIGINT and SIGHUP that remove the marked
// files and then end the process the way the signal would have. A signal whose
// handler is not the default one is left alone. Call once, early.
void remove_temp_files_on_termination();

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
