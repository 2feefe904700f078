// X errors reach one process-wide Xlib handler: each must get to the code
// whose request failed, and none may end the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

// Before the X headers, whose None macro it would clash with.
#include "support/test_support.hpp"

#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_error_trap.hpp"
#include "platform/linux/x11/x11_shortcut_service.hpp"

#include <X11/Xproto.h>  // request opcodes

namespace zemti {
namespace {

constexpr Window kNoWindow = 0x7ffffff0;

void bad_request(Display* d) {
  XWindowAttributes attrs;
  XGetWindowAttributes(d, kNoWindow, &attrs);
}

void good_request(Display* d) {
  XWindowAttributes attrs;
  XGetWindowAttributes(d, DefaultRootWindow(d), &attrs);
}

TEST(X11ErrorTrap, EachErrorGoesToTheTrapWhoseRequestFailed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test starts one)";
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  x11::adopt(d);
  testing::LogCapture logs("warn");
  // Failed before any trap: logged, not charged to the next trap.
  XUnmapWindow(d, kNoWindow);
  {
    x11::ErrorTrap outer(d);
    XDestroyWindow(d, kNoWindow);  // its error comes in while the inner trap waits
    {
      x11::ErrorTrap inner(d);
      good_request(d);
      EXPECT_FALSE(inner.sync());
      XUnmapWindow(d, kNoWindow);
      auto error = inner.sync();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, BadWindow);
      EXPECT_EQ(error->request, X_UnmapWindow);
    }
    auto error = outer.sync();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->request, X_DestroyWindow);
    EXPECT_EQ(x11::describe(d, *error).rfind("BadWindow", 0), 0u) << x11::describe(d, *error);
  }
  {
    x11::ErrorTrap clean(d);
    good_request(d);
    EXPECT_FALSE(clean.sync());
  }
  XCloseDisplay(d);
  x11::forget(d);
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_NE(logs.records().front().message.find("outside a checked call"), std::string::npos);
}

TEST(X11Adapters, FailingGrabsAndFailingCallsAtOnceAreEachReportedToTheirCaller) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test starts one)";
  // Another client holds F7, so every grab of it fails with BadAccess.
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F7), 0, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  auto opened = X11ShortcutService::open();
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto service = std::move(opened).value();
  x11::Connection connection;

  // Each side goes on until both have done their rounds, so they overlap
  // from start to end.
  constexpr int kRounds = 1000;
  std::atomic<int> finished{0};
  std::atomic<int> wrong_grabs{0}, wrong_calls{0};
  std::string first_wrong_grab, first_wrong_call;

  std::thread hotkeys([&] {
    for (int i = 0; finished < 2; ++i) {
      if (i == kRounds) ++finished;
      Status s = service->register_shortcut(*parse_accelerator("F7"), [](const Shortcut&, ShortcutState) {});
      if (s.ok() || s.error() != "the key combination is already taken by another application") {
        if (wrong_grabs++ == 0) first_wrong_grab = s.ok() ? "registered" : s.error();
      }
      if (i % 16 == 0) (void)service->unregister_all();
    }
  });
  std::thread calls([&] {
    for (int i = 0; finished < 2; ++i) {
      if (i == kRounds) ++finished;
      // A window that does not exist: BadWindow, on every other call.
      const bool fail = i % 2 == 0;
      Status s = connection.run(fail ? bad_request : good_request);
      const bool right = fail ? (!s.ok() && s.error().find("BadWindow") != std::string::npos) : s.ok();
      if (!right && wrong_calls++ == 0) first_wrong_call = s.ok() ? "succeeded" : s.error();
    }
  });
  hotkeys.join();
  calls.join();
  XCloseDisplay(other);

  EXPECT_EQ(wrong_grabs, 0) << first_wrong_grab;
  EXPECT_EQ(wrong_calls, 0) << first_wrong_call;
}

}  // namespace
}  // namespace zemti
