/*
 * Implements the runtime with two asio thread pools, one for short tasks and timers and one for
 * blocking work, plus a list of long-running jthreads. An exception that escapes a task or a timer
 * callback is logged instead of ending the process. shutdown stops the long threads first and then
 * joins both pools; the destructor calls it.
 */
#include "common/runtime.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <pthread.h>

#include <atomic>
#include <exception>
#include <thread>

#include "common/log.hpp"

namespace zemti {
namespace {
unsigned pick(unsigned requested) {
  if (requested) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 or 1, and both give 2.
  return hw < 2 ? 2 : hw;
}
}  // namespace

// The timer lives on a strand of its own: cancels may be posted from any
// thread, and two of them must never run on the timer at once.
struct Runtime::Timer::State {
  explicit State(asio::thread_pool& pool) : timer(asio::make_strand(pool)) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

void Runtime::Timer::cancel() {
  if (!state_) return;
  // The flag is set first, so a wait that has already completed still sees it before running the
  // callback.
  state_->cancelled = true;
  asio::post(state_->timer.get_executor(), [s = state_] { s->timer.cancel(); });
}

Runtime::Runtime(unsigned async_threads, unsigned blocking_threads)
    : async_(pick(async_threads)), blocking_(pick(blocking_threads) < 4 ? 4 : pick(blocking_threads)) {}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(std::function<void()> task) {
  asio::post(async_, [task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& e) {
      ZLOG_ERROR("zemti_lib", "Task panic: {}", e.what());
    } catch (...) {
      ZLOG_ERROR("zemti_lib", "Task panic: unknown exception");
    }
  });
}

void Runtime::spawn_long(std::string name, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(long_mu_);
  if (stopping_) return;
  // Threads whose task has ended are joined here, as new ones start.
  long_.remove_if([](LongTask& t) { return t.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([name = std::move(name), task = std::move(task), done](std::stop_token stop) {
    // Linux thread names hold 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      task(stop);
    } catch (const std::exception& e) {
      ZLOG_ERROR("zemti_lib", "Task panic: {}", e.what());
    } catch (...) {
      ZLOG_ERROR("zemti_lib", "Task panic: unknown exception");
    }
    done->store(true);
  });
  long_.push_back(LongTask{std::move(thread), std::move(done)});
}

void Runtime::post_blocking(std::function<void()> fn) { asio::post(blocking_, std::move(fn)); }

Runtime::Timer Runtime::run_after(std::chrono::milliseconds delay, std::function<void()> callback) {
  Timer t;
  t.state_ = std::make_shared<Timer::State>(async_);
  t.state_->timer.expires_after(delay);
  t.state_->timer.async_wait([s = t.state_, cb = std::move(callback)](const std::error_code& ec) {
    // A cancelled wait arrives with an error code; the flag covers a cancel that came after the
    // timer had already fired.
    if (ec || s->cancelled) return;
    try {
      cb();
    } catch (const std::exception& e) {
      ZLOG_ERROR("zemti_lib", "Task panic: {}", e.what());
    } catch (...) {
      ZLOG_ERROR("zemti_lib", "Task panic: unknown exception");
    }
  });
  return t;
}

void Runtime::shutdown() {
  std::list<LongTask> running;
  {
    std::lock_guard lock(long_mu_);
    stopping_ = true;
    // The threads are stopped and joined outside the lock, so a long task that calls spawn_long
    // during shutdown finds stopping_ set instead of blocking on long_mu_.
    running.swap(long_);
  }
  for (auto& t : running) t.thread.request_stop();
  running.clear();  // joins
  async_.join();
  blocking_.join();
}

}  // namespace zemti
