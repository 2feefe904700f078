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
#include <functional>
#include <string_view>

namespace zemti {

// A temporary file being written: a termination signal removes it until the
// mark is dropped. Best effort: a few dozen files at once.
class TempFileMark {
 public:
  TempFileMark() = default;
  // Drops the mark; the file is left as it is.
  ~TempFileMark();
  TempFileMark(const TempFileMark&) = delete;
  TempFileMark& operator=(const TempFileMark&) = delete;

  // Makes the file `path` through `make_file` (an exclusive open, O_EXCL:
  // returns a descriptor, or -errno) and marks it, as one step for the
  // removal: `path` is registered before the file exists, and a removal that
  // runs meanwhile waits until `make_file` has answered, so it either finds
  // the file made and removes it, or finds none. A name that already exists
  // belongs to someone else: `make_file` fails and nothing is marked. Once the
  // removal has run (the process is ending), nothing is made: -ECANCELED.
  // Returns what `make_file` returned.
  int make(const std::filesystem::path& path, const std::function<int()>& make_file);
  // Drops the mark: call after renaming or removing the file.
  void drop();

 private:
  int slot_ = -1;
};

// Removes every file marked now, and from then on refuses to make new ones;
// safe in a signal handler. Waits (2 s at most) for files being made at the
// same time. The shell's wind-down calls it on every way out (quit, relaunch,
// termination signals).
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
