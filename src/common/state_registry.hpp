#pragma once
// Shared state objects registered once and reachable from every command,
// listener and task: one value per type; a second registration keeps the first.
#include <any>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zemti {

class StateRegistry {
 public:
  // Returns false (and discards `value`) when a value of this type exists.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    return items_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = items_.find(std::type_index(typeid(T)));
    if (it == items_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

  // A lookup before registration is a programming error.
  template <class T>
  std::shared_ptr<T> get() const {
    auto v = try_get<T>();
    if (!v) {
      std::fprintf(stderr, "state not managed for field `%s`\n", typeid(T).name());
      std::abort();
    }
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::any> items_;
};

}  // namespace zemti
