// Rc<T> and WeakRc<T>: an intrusive strong/weak reference count for the
// immutable shared values of the weight module (token sets and run maps).
//
// Concept. One heap block holds the two counts and the value. The value is
// destroyed when the last strong handle goes; the block itself (and so its
// address) is freed only when the last weak handle goes too. The strong
// handles collectively own one weak count, as in the usual Arc layout.
//
// Why intrusive and why weak: interners and memos key by the address of a
// shared value (its identity). A weak handle keeps the block allocated, so an
// address held by a cache entry next to a weak handle can never be reused for
// a different value while the entry exists; `upgrade` then tells whether the
// value is still alive. Every identity-keyed cache in this module stores a
// WeakRc (or an Rc) beside the raw identity for exactly this reason.
//
// Cost: a handle is one pointer; copy and drop are one atomic add each;
// `upgrade` is a compare-and-swap loop. Counts are 64-bit; an overflowing
// count aborts.
//
// Thread-safety: handles may be copied and dropped on any thread; the value is
// immutable once shared (only `Rc::make` builds it).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace zorvane::weight {

namespace detail {

template <class T>
struct RcBlock {
  std::atomic<uint64_t> strong{1};
  std::atomic<uint64_t> weak{1};  // +1 held by all strong handles together
  union {
    T value;
  };

  template <class... A>
  explicit RcBlock(A&&... args) : value(std::forward<A>(args)...) {}
  ~RcBlock() {}  // the value is destroyed separately, at strong == 0

  void add_strong() noexcept {
    if (strong.fetch_add(1, std::memory_order_relaxed) > (UINT64_MAX >> 1)) std::abort();
  }
  void add_weak() noexcept {
    if (weak.fetch_add(1, std::memory_order_relaxed) > (UINT64_MAX >> 1)) std::abort();
  }
  void drop_weak() noexcept {
    if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }
  void drop_strong() noexcept {
    if (strong.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      value.~T();
      drop_weak();
    }
  }
  bool try_add_strong() noexcept {
    uint64_t s = strong.load(std::memory_order_relaxed);
    while (s != 0) {
      if (strong.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }
};

}  // namespace detail

template <class T>
class WeakRc;

// A strong handle; null only when default-constructed or moved from.
template <class T>
class Rc {
 public:
  Rc() noexcept = default;
  template <class... A>
  static Rc make(A&&... args) {
    return Rc(new detail::RcBlock<T>(std::forward<A>(args)...), kAdopt);
  }

  Rc(const Rc& o) noexcept : block_(o.block_) {
    if (block_) block_->add_strong();
  }
  Rc(Rc&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  Rc& operator=(const Rc& o) noexcept {
    if (o.block_) o.block_->add_strong();
    reset();
    block_ = o.block_;
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    if (this != &o) {
      reset();
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  ~Rc() { reset(); }

  void reset() noexcept {
    if (block_) std::exchange(block_, nullptr)->drop_strong();
  }

  const T& operator*() const noexcept { return block_->value; }
  const T* operator->() const noexcept { return &block_->value; }
  const T* get() const noexcept { return block_ ? &block_->value : nullptr; }
  explicit operator bool() const noexcept { return block_ != nullptr; }

  // The identity of the shared value: the address of its block.
  uintptr_t identity() const noexcept { return reinterpret_cast<uintptr_t>(block_); }
  bool same(const Rc& o) const noexcept { return block_ == o.block_; }
  uint64_t strong_count() const noexcept {
    return block_ ? block_->strong.load(std::memory_order_relaxed) : 0;
  }

  WeakRc<T> downgrade() const noexcept;

 private:
  friend class WeakRc<T>;
  enum AdoptTag { kAdopt };
  Rc(detail::RcBlock<T>* b, AdoptTag) noexcept : block_(b) {}
  detail::RcBlock<T>* block_ = nullptr;
};

// A weak handle: keeps the block (and so the identity) allocated, not the value.
template <class T>
class WeakRc {
 public:
  WeakRc() noexcept = default;
  WeakRc(const WeakRc& o) noexcept : block_(o.block_) {
    if (block_) block_->add_weak();
  }
  WeakRc(WeakRc&& o) noexcept : block_(std::exchange(o.block_, nullptr)) {}
  WeakRc& operator=(const WeakRc& o) noexcept {
    if (o.block_) o.block_->add_weak();
    reset();
    block_ = o.block_;
    return *this;
  }
  WeakRc& operator=(WeakRc&& o) noexcept {
    if (this != &o) {
      reset();
      block_ = std::exchange(o.block_, nullptr);
    }
    return *this;
  }
  ~WeakRc() { reset(); }
  void reset() noexcept {
    if (block_) std::exchange(block_, nullptr)->drop_weak();
  }

  // A strong handle when the value is still alive, else a null Rc.
  Rc<T> upgrade() const noexcept {
    if (block_ && block_->try_add_strong()) return Rc<T>(block_, Rc<T>::kAdopt);
    return Rc<T>();
  }
  bool alive() const noexcept {
    return block_ && block_->strong.load(std::memory_order_acquire) != 0;
  }
  uintptr_t identity() const noexcept { return reinterpret_cast<uintptr_t>(block_); }
  // True when this refers to the very value `r` holds (no upgrade needed).
  bool refers_to(const Rc<T>& r) const noexcept { return block_ == r.block_; }

 private:
  friend class Rc<T>;
  explicit WeakRc(detail::RcBlock<T>* b) noexcept : block_(b) {
    if (block_) block_->add_weak();
  }
  detail::RcBlock<T>* block_ = nullptr;
};

template <class T>
WeakRc<T> Rc<T>::downgrade() const noexcept {
  return WeakRc<T>(block_);
}

}  // namespace zorvane::weight
