#pragma once
// Starts and drives the receiver window (x11_receiver.cpp) from a test.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zemti::testing {

// The display's core keyboard mapping (key symbols), every key code.
std::vector<unsigned long> keymap_now();
// Waits (10 s at most) until the keymap is `expected`: the typer gives its
// codes back once the windows have read their keys.
bool keymap_becomes(const std::vector<unsigned long>& expected);

// What a shell command prints on standard output.
std::string run_output(const std::string& cmd);

// `n` distinct CJK characters (three bytes of UTF-8 each): far more
// characters outside any layout than there are spare key codes.
std::string cjk(std::size_t n);

struct ReceiverOptions {
  bool answers_ping = false;                 // answers _NET_WM_PING like the common toolkits
  std::chrono::microseconds event_delay{0};  // pause before it takes each event: a busy application
  bool local = true;                         // names this machine and its process, as programs started here do
  bool poll_thread = false;                  // one more thread, asleep in poll (a program's helper thread)
};

class ReceiverWindow {
 public:
  // Starts the receiver on $DISPLAY and waits (60 s at most) until its window
  // is mapped. Every wait below is bounded too: a receiver that stops
  // answering fails the calls instead of hanging the test.
  explicit ReceiverWindow(std::string title = "zemti receiver", ReceiverOptions options = {});
  ~ReceiverWindow();
  ReceiverWindow(const ReceiverWindow&) = delete;
  ReceiverWindow& operator=(const ReceiverWindow&) = delete;

  bool started() const { return window_ != 0; }
  unsigned long window() const { return window_; }
  pid_t pid() const { return pid_; }

  // Everything received so far.
  std::string received() const;
  // Waits until exactly `expected` was received; on failure (more text, other
  // text, or the time-out) the result tells what arrived.
  ::testing::AssertionResult wait_for(const std::string& expected,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Makes the window the active one (through xdotool) and waits for it.
  // Also releases keys left pressed on the display by an earlier run.
  bool activate();
  // Owns the clipboard with one more format (an X target name such as
  // "UTF8_STRING" or "image/png").
  bool offer(const std::string& target, const std::string& bytes);
  // Reads the clipboard in one format; none when the owner refuses it.
  std::optional<std::string> fetch(const std::string& target);
  // Destroys the window; the process keeps running.
  bool destroy_window();
  // The thread that reads the display sleeps on a pipe, reading nothing,
  // until resume_reading().
  bool stall_reading();
  bool resume_reading();
  // Ends the process (and its window) and waits for it.
  void kill();

 private:
  std::string command(const std::string& line);
  std::string read_line(std::chrono::milliseconds timeout);

  TempDir dir_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffered_;
  bool answering_ = true;
  unsigned long window_ = 0;
};

// Stops the test display's window manager (SIGSTOP) for its lifetime and lets
// it go on afterwards (SIGCONT), also when the test fails. The services script
// names the window manager's process in ZEMTI_WM_PID; without it, `stopped()`
// is false and nothing happens.
class WindowManagerStall {
 public:
  WindowManagerStall();
  ~WindowManagerStall();
  WindowManagerStall(const WindowManagerStall&) = delete;
  WindowManagerStall& operator=(const WindowManagerStall&) = delete;
  bool stopped() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// The window that is active now (_NET_ACTIVE_WINDOW), 0 when none.
unsigned long active_window();

// Releases every key that the display reports held down (a test program
// ended between a press and its release leaves it so, and every later
// keystroke would carry that modifier).
void release_held_keys();

}  // namespace zemti::testing
