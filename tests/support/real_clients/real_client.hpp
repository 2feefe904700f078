#pragma once
// Real applications as the typing and paste tests' targets: Debian's chromium
// with a textarea, a GTK 3 text view, a Qt 6 plain text edit, xterm running
// `cat` into a file, and a Tk text widget in a process with a thread asleep
// on a pipe (and, as TkTicking, one more thread that wakes every 10 ms). Each
// reports the text its window holds.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace zemti::testing {

enum class ClientKind { Chromium, Gtk, Qt, Xterm, Tk, TkTicking };
std::string client_name(ClientKind kind);

// About 2,000 characters of mixed scripts: Latin with diacritics, Polish,
// Cyrillic, Greek, Chinese, Japanese, Hebrew and symbols.
std::string mixed_paragraph();

class RealClient {
 public:
  // Starts the application on $DISPLAY and waits (60 s at most) until its
  // window is there.
  explicit RealClient(ClientKind kind);
  ~RealClient();
  RealClient(const RealClient&) = delete;
  RealClient& operator=(const RealClient&) = delete;

  bool started() const { return window_ != 0; }
  unsigned long window() const { return window_; }
  // Whether Control+V pastes there (xterm types a literal ^V).
  bool pastes() const { return kind_ != ClientKind::Xterm; }

  // Makes the window the active one and waits for it.
  bool activate();
  // The text the window holds now.
  std::string text() const;
  // Waits until the window holds exactly `expected`; on failure the result
  // tells what it holds.
  ::testing::AssertionResult wait_for(const std::string& expected,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void spawn(const std::vector<std::string>& argv, bool read_window_line);

  ClientKind kind_;
  TempDir dir_;
  pid_t pid_ = -1;
  unsigned long window_ = 0;
  struct Page;  // chromium's page and what it posts
  std::unique_ptr<Page> page_;
};

}  // namespace zemti::testing
