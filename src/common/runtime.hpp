#pragma once
// The async runtime: a worker pool for tasks, a separate pool for blocking work
// (recorder stop, model loads, inference, file work) and steady timers.
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <type_traits>

namespace zemti {

class Runtime {
 public:
  // 0 threads means: as many as the machine has cores (at least 2).
  explicit Runtime(unsigned async_threads = 0, unsigned blocking_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the worker pool. An exception that escapes it is logged,
  // never allowed to end the process.
  void spawn(std::function<void()> task);

  // Runs `f` on the blocking pool; its result or exception arrives in the future.
  template <class F>
  auto spawn_blocking(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
    using R = std::invoke_result_t<std::decay_t<F>>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = task->get_future();
    post_blocking([task] { (*task)(); });
    return fut;
  }

  // A timer that runs its callback on the worker pool unless cancelled first.
  class Timer {
   public:
    Timer() = default;
    void cancel();
    explicit operator bool() const { return static_cast<bool>(state_); }

   private:
    friend class Runtime;
    struct State;
    std::shared_ptr<State> state_;
  };
  Timer run_after(std::chrono::milliseconds delay, std::function<void()> callback);

  // Runs `task` on a thread of its own, named `name`: work that may take long
  // (a model download) never holds a pool thread that other tasks need.
  // shutdown() requests a stop through the token and waits for the thread.
  // An exception that escapes the task is logged.
  void spawn_long(std::string name, std::function<void(std::stop_token)> task);

  asio::thread_pool& async_pool() { return async_; }

  // Stops accepting work, asks the long tasks to stop and waits for all.
  void shutdown();

 private:
  struct LongTask {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void post_blocking(std::function<void()> fn);
  asio::thread_pool async_;
  asio::thread_pool blocking_;
  std::mutex long_mu_;
  std::list<LongTask> long_;  // under long_mu_
  bool stopping_ = false;     // under long_mu_
};

}  // namespace zemti
