// A resettable once-initialised cell for lazily built caches. The first
// `get_or_init` runs the initialiser exactly once (concurrent callers wait and
// then see the same value); afterwards reads take no lock. `reset` needs
// exclusive access (a non-const owner), which is how owners invalidate a cache
// when they mutate. Copying copies the value when present.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

namespace zorvane::util {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& other) {
    if (const T* v = other.get()) store(std::make_unique<T>(*v));
  }
  OnceCell& operator=(const OnceCell& other) {
    if (this != &other) {
      reset();
      if (const T* v = other.get()) store(std::make_unique<T>(*v));
    }
    return *this;
  }
  OnceCell(OnceCell&& other) noexcept { value_.store(other.value_.exchange(nullptr)); }
  OnceCell& operator=(OnceCell&& other) noexcept {
    if (this != &other) {
      reset();
      value_.store(other.value_.exchange(nullptr));
    }
    return *this;
  }
  ~OnceCell() { reset(); }

  const T* get() const { return value_.load(std::memory_order_acquire); }
  bool is_set() const { return get() != nullptr; }

  template <class F>
  const T& get_or_init(F&& init) const {
    if (const T* v = get()) return *v;
    std::lock_guard<std::mutex> lock(mutex_);
    if (const T* v = get()) return *v;
    auto fresh = std::make_unique<T>(std::forward<F>(init)());
    const T* raw = fresh.get();
    value_.store(fresh.release(), std::memory_order_release);
    return *raw;
  }

  // Sets the value if empty; returns false (and drops `v`) when already set.
  bool set(T v) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (get()) return false;
    value_.store(new T(std::move(v)), std::memory_order_release);
    return true;
  }

  void reset() { delete value_.exchange(nullptr, std::memory_order_acq_rel); }

 private:
  void store(std::unique_ptr<T> v) { value_.store(v.release(), std::memory_order_release); }

  mutable std::atomic<T*> value_{nullptr};
  mutable std::mutex mutex_;
};

}  // namespace zorvane::util
