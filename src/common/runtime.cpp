#include "common/runtime.hpp"

#include <asio/post.hpp>

#include <atomic>
#include <exception>
#include <thread>

#include "common/log.hpp"

namespace zemti {
namespace {
unsigned pick(unsigned requested) {
  if (requested) return requested;
  unsigned hw = std::thread::hardware_concurrency();
  return hw < 2 ? 2 : hw;
}
}  // namespace

struct Runtime::Timer::State {
  explicit State(asio::thread_pool& pool) : timer(pool.get_executor()) {}
  asio::steady_timer timer;
  std::atomic<bool> cancelled{false};
};

void Runtime::Timer::cancel() {
  if (!state_) return;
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

void Runtime::post_blocking(std::function<void()> fn) { asio::post(blocking_, std::move(fn)); }

Runtime::Timer Runtime::run_after(std::chrono::milliseconds delay, std::function<void()> callback) {
  Timer t;
  t.state_ = std::make_shared<Timer::State>(async_);
  t.state_->timer.expires_after(delay);
  t.state_->timer.async_wait([s = t.state_, cb = std::move(callback)](const std::error_code& ec) {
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
  async_.join();
  blocking_.join();
}

}  // namespace zemti
