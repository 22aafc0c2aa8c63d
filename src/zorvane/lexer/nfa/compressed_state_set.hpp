// Sets of lexer NFA states as used by the subset construction.
//
// CompressedStateSet is the canonical, hashable form of one subset: sorted
// (word index, bits) pairs with no zero words, plus an order-independent hash
// (XOR of one mixed value per pair) that is accumulated while the pairs are
// collected, before they are sorted. Equality compares hash, pair count and
// the pairs. Interned subsets are shared through std::shared_ptr: the
// interning map and the subset list each hold one handle.
//
// SparseStateSet is the scratch in which one subset is accumulated: dense
// words over all NFA states plus the list of words that went from zero to
// non-zero, so clearing costs only what was set.
//
// Cost: building a CompressedStateSet is linear in the touched words (plus a
// sort when they were touched out of order). Plain values, no
// synchronisation; each construction owns its scratch.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace zorvane::lexer {

// One 64-state word of a subset: (word index, bits).
struct StateWord {
  uint32_t word = 0;
  uint64_t bits = 0;
  friend bool operator==(const StateWord&, const StateWord&) = default;
};

inline constexpr uint64_t kStateWordIndexMul = 0x517CC1B727220A95ull;
inline constexpr uint64_t kStateWordBitsMul = 0x9E3779B97F4A7C15ull;

// The contribution of one pair to a subset's hash (wrapping products).
inline constexpr uint64_t state_word_hash(uint32_t word, uint64_t bits) {
  return (uint64_t{word} * kStateWordIndexMul) ^ (bits * kStateWordBitsMul);
}

class SparseStateSet {
 public:
  SparseStateSet() = default;
  // Room for states 0 .. state_count - 1, all clear.
  explicit SparseStateSet(uint64_t state_count)
      : dense_(static_cast<size_t>((state_count + 63) / 64), 0) {}

  void set(uint32_t state) {
    uint64_t& w = dense_[state / 64];
    if (w == 0) touched_.push_back(state / 64);
    w |= uint64_t{1} << (state % 64);
  }
  bool contains(uint32_t state) const { return (dense_[state / 64] >> (state % 64)) & 1; }
  // ORs whole words in, marking words that were zero as touched.
  void or_words(std::span<const StateWord> pairs) {
    for (const StateWord& p : pairs) {
      uint64_t& w = dense_[p.word];
      if (w == 0 && p.bits != 0) touched_.push_back(p.word);
      w |= p.bits;
    }
  }
  // Zeroes the touched words only.
  void clear() {
    for (uint32_t w : touched_) dense_[w] = 0;
    touched_.clear();
  }
  bool empty() const { return touched_.empty(); }

  std::span<const uint64_t> dense() const { return dense_; }
  // Word indices in the order in which each became non-zero.
  std::span<const uint32_t> touched() const { return touched_; }

 private:
  std::vector<uint64_t> dense_;
  std::vector<uint32_t> touched_;
};

class CompressedStateSet {
 public:
  CompressedStateSet() = default;
  // Takes pairs already in canonical form (ascending, unique, non-zero) and
  // computes their hash.
  explicit CompressedStateSet(std::vector<StateWord> pairs);

  // The touched words of `scratch` ANDed with `mask` (word-indexed), zero
  // results dropped, sorted by word index.
  static CompressedStateSet from_sparse_masked(const SparseStateSet& scratch,
                                               std::span<const uint64_t> mask);

  std::span<const StateWord> pairs() const { return pairs_; }
  uint64_t hash() const { return hash_; }
  bool empty() const { return pairs_.empty(); }
  // Number of member states.
  uint64_t member_count() const;

  friend bool operator==(const CompressedStateSet& a, const CompressedStateSet& b) {
    return a.hash_ == b.hash_ && a.pairs_ == b.pairs_;
  }

 private:
  friend class CompressedStateSetBuffer;
  std::vector<StateWord> pairs_;
  uint64_t hash_ = 0;
};

// `CompressedStateSet::reuse_from_sparse`: the unmasked collection into a pair
// buffer that is reused from one call to the next. The view stays valid until
// the next `reuse_from_sparse`; `take` copies it into an owned set.
class CompressedStateSetBuffer {
 public:
  void reuse_from_sparse(const SparseStateSet& scratch);

  std::span<const StateWord> pairs() const { return pairs_; }
  uint64_t hash() const { return hash_; }
  bool empty() const { return pairs_.empty(); }
  CompressedStateSet take() const;

  // Equality with an interned set, without building one.
  bool equals(const CompressedStateSet& set) const {
    return hash_ == set.hash_ && std::ranges::equal(pairs_, set.pairs_);
  }

 private:
  std::vector<StateWord> pairs_;
  uint64_t hash_ = 0;
};

}  // namespace zorvane::lexer
