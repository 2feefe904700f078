// Runs against the test run's X server (DISPLAY); synthetic key events come
// from XTest on a second connection, as a user's keyboard would send them.
#include <gtest/gtest.h>

#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_shortcut_service.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace zemti {
namespace {

struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, ShortcutState>> events;

  ShortcutHandler handler(std::string name) {
    return [this, name](const Shortcut&, ShortcutState st) {
      std::lock_guard lock(mu);
      events.emplace_back(name, st);
      cv.notify_all();
    };
  }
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
    service.reset();
    if (keyboard) XCloseDisplay(keyboard);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(keyboard, XKeysymToKeycode(keyboard, sym), down ? True : False, CurrentTime);
    XFlush(keyboard);
  }
  void tap(std::initializer_list<KeySym> mods, KeySym sym) {
    for (auto m : mods) key(m, true);
    key(sym, true);
    key(sym, false);
    for (auto m : mods) key(m, false);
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
  tap({XK_Num_Lock}, XK_F7);  // Num Lock on: the grab variant still matches
  tap({}, XK_Num_Lock);       // and off again
  ASSERT_TRUE(seen.wait_for(6));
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
  XGrabKey(other, code, 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  Seen seen;
  auto taken = service->register_shortcut(*parse_accelerator("F8"), seen.handler("f8"));
  EXPECT_FALSE(taken.ok());
  XCloseDisplay(other);

  ASSERT_TRUE(service->register_shortcut(*parse_accelerator("F9"), seen.handler("f9")).ok());
  ASSERT_TRUE(service->unregister_all().ok());
  // After unregistering, another client may take the key.
  Display* third = XOpenDisplay(nullptr);
  std::string third_error;
  {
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
  XkbSetAutoRepeatRate(keyboard, XkbUseCoreKbd, 100, 20);
  XAutoRepeatOn(keyboard);
  key(XK_F10, true);
  bool repeated = seen.wait_for(3);
  key(XK_F10, false);
  XkbSetAutoRepeatRate(keyboard, XkbUseCoreKbd, delay, interval);
  XSync(keyboard, False);
  ASSERT_TRUE(repeated);
  ASSERT_TRUE(seen.wait_for(4));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::lock_guard lock(seen.mu);
  EXPECT_EQ(seen.events.back().second, ShortcutState::Released);
  EXPECT_EQ(std::count_if(seen.events.begin(), seen.events.end(),
                          [](const auto& e) { return e.second == ShortcutState::Released; }),
            1);
}

}  // namespace
}  // namespace zemti
