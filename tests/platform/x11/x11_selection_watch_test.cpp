// A manager selection's owner as the X server reports it: every way an owner
// comes and goes is told, without asking the server again.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/x11/x11_connection.hpp"
#include "platform/linux/x11/x11_selection_watch.hpp"

namespace zemti {
namespace {

using namespace std::chrono_literals;

// A selection of the tests' own, so that nothing else on the display sees it change.
const std::string kPrefix = "_ZEMTI_TEST_WATCHED_S";

// A client that owns the watched selection through a window of its own.
class Owner {
 public:
  Owner() : d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    w_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    const std::string name = kPrefix + std::to_string(DefaultScreen(d_));
    XSetSelectionOwner(d_, XInternAtom(d_, name.c_str(), False), w_, CurrentTime);
    XSync(d_, False);
  }
  ~Owner() { close(); }
  bool ok() const { return d_ != nullptr; }
  void destroy_window() {
    XDestroyWindow(d_, w_);
    XSync(d_, False);
  }
  void close() {
    if (d_) XCloseDisplay(d_);
    d_ = nullptr;
  }

 private:
  Display* d_;
  Window w_ = 0;
};

// What the watch told, in order.
struct Told {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> states;
  void add(bool owned) {
    {
      std::lock_guard lock(mu);
      states.push_back(owned);
    }
    cv.notify_all();
  }
  // Waits (bounded) until `n` changes were told; all told by then.
  std::vector<bool> wait(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return states.size() >= n; });
    return states;
  }
};

TEST(X11SelectionWatch, TellsEveryWayAnOwnerComesAndGoes) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X server (scripts/test starts one)";
  Told told;
  auto watch = x11::SelectionWatch::open("", kPrefix, [&](bool owned) { told.add(owned); });
  ASSERT_TRUE(watch) << watch.error();
  EXPECT_FALSE((*watch)->owned());

  {
    Owner owner;  // a new owner, then its window destroyed
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(told.wait(1), std::vector<bool>({true}));
    EXPECT_TRUE((*watch)->owned());
    owner.destroy_window();
    EXPECT_EQ(told.wait(2), std::vector<bool>({true, false}));
    EXPECT_FALSE((*watch)->owned());
  }
  {
    Owner owner;  // a new owner, then its connection closed
    ASSERT_TRUE(owner.ok());
    EXPECT_EQ(told.wait(3), std::vector<bool>({true, false, true}));
    owner.close();
    EXPECT_EQ(told.wait(4), std::vector<bool>({true, false, true, false}));
  }
  {
    // One owner taking over from another is no change of whether there is one.
    Owner first;
    ASSERT_EQ(told.wait(5).size(), 5u);
    Owner second;
    first.close();
    second.destroy_window();
    EXPECT_EQ(told.wait(6), std::vector<bool>({true, false, true, false, true, false}));
  }
  // A watch that begins while the selection is owned says so.
  Owner owner;
  ASSERT_EQ(told.wait(7).size(), 7u);
  auto later = x11::SelectionWatch::open("", kPrefix, {});
  ASSERT_TRUE(later) << later.error();
  EXPECT_TRUE((*later)->owned());
}

TEST(X11SelectionWatch, NoDisplayIsAnError) {
  auto watch = x11::SelectionWatch::open(":4095", kPrefix, {});
  ASSERT_FALSE(watch);
  EXPECT_EQ(watch.error(), "cannot open the X display");
}

}  // namespace
}  // namespace zemti
