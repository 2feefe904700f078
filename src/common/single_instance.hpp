#pragma once
// One running instance per user and display. The first start holds a lock
// file in the user's runtime folder and listens on a local socket beside it;
// a later start finds the lock held, connects to the socket, and the running
// instance shows its main window and answers. The lock is an flock, which
// the system drops with its process: a lock file left by a process that
// died never blocks a start, and its socket file is replaced.
//
// Files, for display ":1": "<runtime folder>/zemti-_1.lock" and "zemti-_1.sock".
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zemti {

// The display's part of the file names: DISPLAY without its screen number
// (":1.0" and ":1" are one display), with characters other than letters,
// digits, "." and "-" as "_"; "none" without a display.
std::string instance_display_key(std::string_view display);

class SingleInstance {
 public:
  enum class Outcome {
    First,     // this is the instance: it holds the lock and listens
    Shown,     // another instance runs, and has shown its window
    NoAnswer,  // another instance holds the lock but did not answer in time
    Unchecked  // the lock file could not be opened: nothing is known
  };

  SingleInstance(std::filesystem::path folder, std::string display_key);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock, or asks the instance that holds it to show itself and
  // waits up to `bound` for its answer (also while it is still starting).
  // `detail` is set to what went wrong for NoAnswer and Unchecked.
  Outcome take_or_ask(std::chrono::milliseconds bound, std::string* detail = nullptr);

  // The first instance's listening socket, to watch for readability; -1 when
  // there is none.
  int listen_fd() const { return listen_fd_; }
  // Serves the requests waiting on the socket without blocking: calls `show`
  // once for each and answers it.
  void serve(const std::function<void()>& show);

  // Lets go of the socket and then of the lock (a relaunch's new process, or
  // the process is ending). Idempotent.
  void release();
  // Takes the lock and listens again after `release`; false when another
  // instance holds it now.
  bool retake();

  const std::filesystem::path& lock_path() const { return lock_path_; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  // Opens the lock file (never through a link) unless it is open.
  bool open_lock();
  bool try_lock();
  void listen();
  enum class Asked { Shown, NotListening, NoAnswer };
  Asked ask(std::chrono::steady_clock::time_point deadline);

  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
};

}  // namespace zemti
