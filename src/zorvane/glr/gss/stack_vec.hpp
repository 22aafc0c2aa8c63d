// Stack vectors: the run of u32 parser states of a GSS segment, bottom first
// (the last element is the top). One type, `DynStackVec`, with two kinds
// chosen once per process from `STACKVEC`:
//   Plain     a growable array owned by its holder;
//   ArcArray  a length-limited view (`len`) of an array shared by an atomic
//             reference count: `take` is free, and a view that holds the
//             array alone appends in place.
// Invariants: an ArcArray view never exceeds its array; an array is written
// only through a view that holds it alone, so no holder ever sees its states
// change. Every stack vector of a process has the kind `selected_variant`
// gives (tests may build either kind explicitly).
// Cost: Plain copies on `take`/`append`; ArcArray shares on `take`.
// Threads: values are read-only once shared; the kind is read once,
// thread-safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zorvane::glr {

enum class StackVecVariant : uint8_t { kArcArray, kPlain };

// Reads `STACKVEC` on first use: exactly "arc_array" or "arc" selects
// ArcArray, anything else Plain.
StackVecVariant selected_variant();
// The pure rule behind `selected_variant`, for tests.
StackVecVariant variant_from_env_value(const char* value);

class DynStackVec {
 public:
  DynStackVec() : DynStackVec(selected_variant()) {}
  explicit DynStackVec(StackVecVariant variant) : variant_(variant) {
    if (variant_ == StackVecVariant::kArcArray) arc_ = std::make_shared<std::vector<uint32_t>>();
  }

  static DynStackVec unit(uint32_t state, StackVecVariant variant = selected_variant());
  static DynStackVec from_vec(std::vector<uint32_t> states,
                              StackVecVariant variant = selected_variant());

  StackVecVariant variant() const { return variant_; }
  size_t size() const { return variant_ == StackVecVariant::kPlain ? plain_.size() : len_; }
  bool empty() const { return size() == 0; }
  uint32_t top() const { return data()[size() - 1]; }
  uint32_t operator[](size_t i) const { return data()[i]; }
  std::span<const uint32_t> states() const { return {data(), size()}; }
  const uint32_t* begin() const { return data(); }
  const uint32_t* end() const { return data() + size(); }
  size_t capacity() const;

  void pop();
  // Appends in place; false (nothing changed) when an ArcArray view shares
  // its array with another holder.
  bool try_push(uint32_t state);
  // Appends, copying a shared array first when needed. Always true.
  bool try_harder_push(uint32_t state);
  // The first min(k, size) states.
  DynStackVec take(size_t k) const;
  // This run followed by `other`. Mixed kinds are a broken invariant.
  DynStackVec try_append(const DynStackVec& other) const;
  // Room for `capacity` states in total; false for an ArcArray view whose
  // array another holder shares.
  bool try_reserve(size_t capacity);
  // Replaces the states in place (exclusive holders only; the caller checks).
  bool exclusively_held() const;
  void truncate(size_t n);

  bool same_array(const DynStackVec& o) const {
    return variant_ == StackVecVariant::kArcArray && arc_ == o.arc_;
  }
  bool operator==(const DynStackVec& other) const;

 private:
  const uint32_t* data() const {
    return variant_ == StackVecVariant::kPlain ? plain_.data() : arc_->data();
  }

  StackVecVariant variant_;
  std::vector<uint32_t> plain_;
  std::shared_ptr<std::vector<uint32_t>> arc_;
  size_t len_ = 0;
};

}  // namespace zorvane::glr
