// Runs against the test run's X server (DISPLAY); synthetic key events come
// from XTest on a second connection, as a user's keyboard would send them.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_shortcut_service.hpp"
#include "support/test_support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zemti {
namespace {

// Tests the X11 shortcut service against a live X server, with key events sent by XTest on a
// separate `keyboard` connection. `Seen` collects handler calls under a mutex so the test thread
// can wait for a running count. The fixture opens the service and that connection before each
// test. Each test registers its shortcuts before sending any keys and reads `Seen::events` only
// under `mu`. The last test starts its own Xvfb and kills it to exercise the loss path.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ShortcutState>> events;

  // The lambda captures `this`, so the `Seen` must outlive every call the service can still make,
  // which is why the last test waits for its final release.
  ShortcutHandler handler(std::string name) {
    return [this, name](const Shortcut&, ShortcutState st) {
      std::lock_guard lock(mu);
      events.emplace_back(name, st);
      cv.notify_all();
    };
  }
  // The count is cumulative over the test, so callers pass running totals such as 2, 4 and 6.
  // Returns false if 10 s pass first.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
  }
};

class X11Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test starts one)";
    keyboard = XOpenDisplay(nullptr);
    ASSERT_NE(keyboard, nullptr);
    auto opened = platform::open_shortcut_service();
    ASSERT_TRUE(opened.ok()) << opened.error();
    service = std::move(opened).value();
  }
  void TearDown() override {
    // Runs after a skipped `SetUp` too, where `service` is empty and `keyboard` is null.
    service.reset();
    if (keyboard) XCloseDisplay(keyboard);
  }
  void key(KeySym sym, bool down) {
    // XFlush only sends the request, so the event may reach the service after this returns.
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, sym), down ? True : False, CurrentTime);
    XFlush(keyboard);
  }
  void tap(std::initializer_list<KeySym> mods, KeySym sym) {
    for (auto m : mods) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto m : mods) key(m, false);
    // XSync returns only once the server has processed every fake event above.
    XSync(keyboard, False);
  }
  Display* keyboard = nullptr;
  std::unique_ptr<ShortcutService> service;
};

TEST_F(X11Shortcuts, PressAndReleaseReachTheMatchingHandlerWhateverTheLocks) {
  Seen seen;
  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("F7"), seen.handler("plain")).ok());
  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("Shift+F7"), seen.handler("shift")).ok());
  tap({}, XK_F7);
  ASSERT_TRUE(seen.wait_for(2));
  tap({XK_Shift_L}, XK_F7);
  ASSERT_TRUE(seen.wait_for(4));
  // Holding Num_Lock turns the lock on, so this F7 arrives with the lock's modifier in its state.
  // The next tap turns the lock off again, leaving later tests unaffected.
  tap({XK_Num_Lock}, XK_F7);  // Num Lock on: the grab variant still matches
  tap({}, XK_Num_Lock);       // and off again
  ASSERT_TRUE(seen.wait_for(6));
  // Held while comparing because the handler may still be pushing events.
  std::lock_guard lock(seen.mu);
  using P = std::pair<std::string, ShortcutState>;
  EXPECT_EQ(seen.events, (std::vector<P>{{"plain", ShortcutState::Pressed},
                                         {"plain", ShortcutState::Released},
                                         {"shift", ShortcutState::Pressed},
                                         {"shift", ShortcutState::Released},
                                         {"plain", ShortcutState::Pressed},
                                         {"plain", ShortcutState::Released}}));
}

TEST_F(X11Shortcuts, AKeyHeldByAnotherClientIsAnErrorAndUnregisterFreesKeys) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  KeyCode code = XKeysymToKeycode(other, XK_F8);
  // A grab with no modifiers on the root window, so the service's own grab of F8 must be refused.
  XGrabKey(other, code, 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  Seen seen;
  auto taken = service->register_shortcut(*parse_accelerator("F8"), seen.handler("f8"));
  EXPECT_FALSE(taken.ok());
  // Closing this connection drops its grab, which the final F8 registration relies on.
  XCloseDisplay(other);

  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("F9"), seen.handler("f9")).ok());
  ASSERT_TRUE(service->unregister_all().ok());
  // After unregistering, another client may take the key.
  Display* third = XOpenDisplay(nullptr);
  std::string third_error;
  {
    // Catches the X error from the grab instead of passing it to the default handler. An empty
    // `third_error` means the grab succeeded.
    x11::ErrorTrap trap(third);
    XGrabKey(third, XKeysymToKeycode(third, XK_F9), 0, DefaultRootWindow(third), False, GrabModeAsync, GrabModeAsync);
    if (auto e = trap.sync()) third_error = x11::describe(third, *e);
  }
  XCloseDisplay(third);
  EXPECT_EQ(third_error, "");
  // And the service can register the once-taken key now.
  EXPECT_TRUE(service->register_shortcut(*parse_accelerator("F8"), seen.handler("f8")).ok());
}

TEST_F(X11Shortcuts, HeldKeyRepeatsPressesWithoutReleases) {
  Seen seen;
  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("F10"), seen.handler("f10")).ok());
  // Held past the server's auto-repeat delay, the key repeats. The display's
  // own repeat settings are put back afterwards.
  unsigned delay = 0, interval = 0;
  XkbGetAutoRepeatRate(keyboard, XkbUseCoreKbd, &delay, &interval);
  // A 100 ms delay with a 20 ms interval gives several repeats well inside `wait_for`'s 10 s.
  XkbSetAutoRepeatRate(keyboard, XkbUseCoreKbd, 100, 20);
  XAutoRepeatOn(keyboard);
  key(XK_F10, true);
  // Three events means the press plus two repeats, all of them presses.
  bool repeated = seen.wait_for(3);
  key(XK_F10, false);
  // Restored before any ASSERT, so a failure cannot leave the display with fast repeat.
  XkbSetAutoRepeatRate(keyboard, XkbUseCoreKbd, delay, interval);
  XSync(keyboard, False);
  ASSERT_TRUE(repeated);
  ASSERT_TRUE(seen.wait_for(4));
  // Lets late repeats arrive before checking that exactly one release came, and that it came last.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.events.back().second, ShortcutState::Released);
  EXPECT_EQ(std::count_if(seen.events.begin(), seen.events.end(),
                          [](const auto& e) { return e.second == ShortcutState::Released; }),
            1);
}

// The wait for the hotkey's release is woken by the event thread: by the
// key's release, and by the keyboard's state once its modifier is let go
// after the key; nothing down means no wait at all.
TEST_F(X11Shortcuts, WaitForTheReleaseEndsWhenTheLastKeyComesUp) {
  Seen seen;
  // With nothing held, even a zero timeout returns true at once.
  EXPECT_TRUE(service->wait_pressed_keys_released(std::chrono::milliseconds(0))) << "nothing pressed";
  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("Control+F11"), seen.handler("c")).ok());
  key(XK_Control_L, true);
  key(XK_F11, true);
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_FALSE(service->wait_pressed_keys_released(std::chrono::milliseconds(150))) << "both down";
  key(XK_F11, false);
  ASSERT_TRUE(seen.wait_for(2));
  EXPECT_FALSE(service->wait_pressed_keys_released(std::chrono::milliseconds(150))) << "Control still down";
  // Control comes up 100 ms into the wait, so only the state change can end it.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    key(XK_Control_L, false);
  });
  EXPECT_TRUE(service->wait_pressed_keys_released(std::chrono::seconds(10)));
  later.join();
  // The key let go last.
  key(XK_Control_L, true);
  key(XK_F11, true);
  ASSERT_TRUE(seen.wait_for(3));
  // This time the modifier is released first and F11 is released last.
  key(XK_Control_L, false);
  std::thread last([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    key(XK_F11, false);
  });
  EXPECT_TRUE(service->wait_pressed_keys_released(std::chrono::seconds(10)));
  last.join();
  EXPECT_TRUE(seen.wait_for(4)) << "the release is delivered (before `seen` goes away)";
}

// Voluntary context switches of this process's thread named `name`.
std::optional<long> thread_switches(const std::string& name) {
  // Each entry is one thread of this process. `comm` holds its name, which the kernel limits to 15
  // characters; "zemti-shortcuts" is exactly 15.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      // `rfind(..., 0) == 0` tests for the prefix. Position 24 is just past the 24-character
      // label, and `stol` skips the tab that follows it.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
    }
  }
  return std::nullopt;
}

// Idle, the event thread sleeps on its connection: it does not wake by itself.
TEST_F(X11Shortcuts, IdleEventThreadStaysAsleep) {
  Seen seen;
  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("F12"), seen.handler("f12")).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto before = thread_switches("zemti-shortcuts");
  ASSERT_TRUE(before) << "no thread named zemti-shortcuts";
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  // At most one wake in 1.6 s. A thread waking on a timer would show many more switches.
  EXPECT_LE(*thread_switches("zemti-shortcuts") - *before, 1);
  tap({}, XK_F12);  // and still hears the keyboard
  EXPECT_TRUE(seen.wait_for(2));
}

// An X server that goes away under the service: it logs, tells its owner
// once, and answers every later call with an error instead of Xlib ending
// the process.
TEST(X11ShortcutsLost, ServerGoneIsReportedNotFatal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t xvfb = ::fork();
  if (xvfb < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    FAIL() << "fork: " << std::strerror(errno);
  }
  // The child becomes Xvfb. `-displayfd` makes it write its display number and a newline to
  // `fds[1]`, and `PR_SET_PDEATHSIG` kills it if the test process dies.
  if (xvfb == 0) {
    ::close(fds[0]);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int quiet = ::open("/dev/null", O_WRONLY);
    ::dup2(quiet, 2);
    const std::string fd = std::to_string(fds[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // Kills and reaps Xvfb on any early return from the ASSERTs below.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{xvfb};
  std::string number;
  char c;
  pollfd pfd{fds[0], POLLIN, 0};
  while (::poll(&pfd, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";

  std::mutex mu;
  std::condition_variable cv;
  int lost = 0;
  testing::LogCapture logs;
  // The third argument counts lost-connection calls, so the test can check it fires exactly once.
  auto opened = X11ShortcutService::open(":" + number, {}, [&] {
    std::lock_guard lock(mu);
    ++lost;
    cv.notify_all();
  });
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto service = std::move(opened).value();
  Seen seen;
  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("F5"), seen.handler("f5")).ok());

  ::kill(xvfb, SIGKILL);
  ::waitpid(xvfb, nullptr, 0);
  // Disarmed because Xvfb is already reaped and its pid could be reused.
  reaper.pid = -1;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lost > 0; }));
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "The connection to the X display was lost: the global shortcuts end"));
  EXPECT_FALSE(service->register_shortcut(*parse_accelerator("F6"), seen.handler("f6")).ok());
  EXPECT_FALSE(service->unregister_all().ok());
  // After the loss no key counts as held, so the wait ends at once.
  EXPECT_TRUE(service->wait_pressed_keys_released(std::chrono::milliseconds(100)));
  service.reset();
  // Still 1 after the service is destroyed, so the owner was told once and not again at teardown.
  EXPECT_EQ(lost, 1);
}

}  // namespace
}  // namespace zemti
