#pragma once
// Shared cells: one value behind its own lock. A hold lasts one operation on
// the value (read, write, take, replace); `with` keeps the lock for as long as
// its function runs, for the few holds that must cover a whole piece of work.
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace zemti {

// One value behind its own exclusive lock.
template <class T>
class Cell {
 public:
  Cell() = default;
  explicit Cell(T value) : value_(std::move(value)) {}

  T read() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void write(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }
  // Takes the value out, leaving a default (none) in its place.
  T take() {
    std::lock_guard lock(mu_);
    T out = std::move(value_);
    value_ = T{};
    return out;
  }
  // Puts a new value in; the previous one is released under the lock.
  void replace(T value) {
    std::lock_guard lock(mu_);
    T old = std::exchange(value_, std::move(value));
    (void)old;
  }
  // Runs `f` on the value under the lock.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mu_);
    return f(value_);
  }
  std::mutex& mutex() const { return mu_; }

 private:
  mutable std::mutex mu_;
  T value_{};
};

// A value behind a reader-writer lock: many readers, one writer swapping it whole.
template <class T>
class RwCell {
 public:
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const T&>(value_));
  }
  void swap_in(T value) {
    std::unique_lock lock(mu_);
    std::swap(value_, value);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace zemti
