#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace zemti {
namespace {

TEST(Runtime, TasksBlockingWorkAndTimers) {
  Runtime rt(2, 2);
  std::latch spawned(1);
  rt.spawn([&] { spawned.count_down(); });
  spawned.wait();

  auto fut = rt.spawn_blocking([] { return 41 + 1; });
  EXPECT_EQ(fut.get(), 42);
  auto thrown = rt.spawn_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(thrown.get(), std::runtime_error);

  std::atomic<int> fired{0};
  std::latch timer_done(1);
  auto cancelled = rt.run_after(std::chrono::milliseconds(30), [&] { fired += 100; });
  cancelled.cancel();
  rt.run_after(std::chrono::milliseconds(60), [&] {
    fired += 1;
    timer_done.count_down();
  });
  timer_done.wait();
  rt.shutdown();
  EXPECT_EQ(fired, 1);
}

// Copies of one timer are cancelled from several threads at once, as the
// controller does when a stop and a stall meet. The pool's shutdown waits for
// pending timers, so a cancel that is lost shows as a hang.
TEST(Runtime, ATimerCancelledFromManyThreadsAtOnceIsCancelled) {
  Runtime rt(4, 4);
  std::atomic<int> fired{0};
  for (int round = 0; round < 50; ++round) {
    auto timer = rt.run_after(std::chrono::minutes(10), [&] { ++fired; });
    std::latch go(4);
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 4; ++i)
      cancellers.emplace_back([timer, &go]() mutable {
        go.arrive_and_wait();
        timer.cancel();
      });
  }
  rt.shutdown();
  EXPECT_EQ(fired, 0);
}

TEST(Runtime, AnEscapingExceptionIsLoggedNotFatal) {
  testing::LogCapture logs;
  {
    Runtime rt(1, 1);
    rt.spawn([] { throw std::runtime_error("bad task"); });
    rt.shutdown();
  }
  EXPECT_TRUE(logs.contains(log::Level::Error, "Task panic: bad task"));
}

}  // namespace
}  // namespace zemti
