// BitSet: the one bit-set type of the system. Terminal sets, the finalizer and
// possible-future group sets of lexer states, parser advance rows and most
// scratch sets are BitSet values.
//
// A set is a fixed length `len` in bits plus 64-bit words: position p is bit
// (p % 64) of word (p / 64), bit 0 the least significant. The length is fixed
// at construction; only `truncate` shortens it and nothing grows it.
//
// Invariants (kept by every constructor; kept by every operation whose
// operands satisfy them):
//   - the word count is ceil(len / 64): none for length 0, one for 1..64;
//   - every bit at a position >= len is zero.
// Edge behaviour that callers rely on:
//   - a position >= len reads as clear and is ignored by `set` / `clear`;
//   - every operation on two sets works over the common prefix of words (the
//     smaller word count) and never fails, whatever the two lengths are.
//     With equal lengths these are the ordinary set operations. `union_` and
//     `intersection` of unequal lengths may leave bits past `len` (the tail
//     mask is applied only by `difference`, `complement` and `truncate`).
//
// Cost: sets of up to 64 bits live in one inline word and never allocate;
// membership and single-bit updates are a compare, an index and a shift; bulk
// operations are branch-free loops over contiguous words.
//
// Ownership and threads: a plain value type with no synchronisation. Many
// threads may read one set (often behind a shared immutable handle); only its
// single owner changes it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zorvane::lexer {

namespace detail {

// The word storage of a BitSet: one word inline, more on the heap. The count
// is fixed at construction and only ever shrinks (truncate), so there is no
// spare capacity: the storage is on the heap exactly when it holds two or
// more words.
class BitWords {
 public:
  BitWords() = default;
  BitWords(size_t n, uint64_t fill) : size_(n) {
    uint64_t* d = n > 1 ? (heap_ = new uint64_t[n]) : &inline_;
    std::fill_n(d, n, fill);
  }
  BitWords(const uint64_t* words, size_t n) : size_(n) {
    uint64_t* d = n > 1 ? (heap_ = new uint64_t[n]) : &inline_;
    if (n > 0) std::memcpy(d, words, n * sizeof(uint64_t));
  }
  BitWords(const BitWords& o) : BitWords(o.data(), o.size_) {}
  BitWords(BitWords&& o) noexcept : size_(o.size_) {
    if (o.size_ > 1) {
      heap_ = o.heap_;
    } else {
      inline_ = o.inline_;
    }
    o.size_ = 0;
    o.inline_ = 0;
  }
  BitWords& operator=(const BitWords& o) {
    if (this != &o) *this = BitWords(o);
    return *this;
  }
  BitWords& operator=(BitWords&& o) noexcept {
    if (this != &o) {
      release();
      size_ = o.size_;
      if (o.size_ > 1) {
        heap_ = o.heap_;
      } else {
        inline_ = o.inline_;
      }
      o.size_ = 0;
      o.inline_ = 0;
    }
    return *this;
  }
  ~BitWords() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint64_t* data() { return size_ > 1 ? heap_ : &inline_; }
  const uint64_t* data() const { return size_ > 1 ? heap_ : &inline_; }
  uint64_t& operator[](size_t i) { return data()[i]; }
  const uint64_t& operator[](size_t i) const { return data()[i]; }
  uint64_t* begin() { return data(); }
  uint64_t* end() { return data() + size_; }
  const uint64_t* begin() const { return data(); }
  const uint64_t* end() const { return data() + size_; }
  uint64_t& back() { return data()[size_ - 1]; }

  // Keeps the first n words (n <= size()).
  void shrink_to(size_t n) {
    if (n >= size_) return;
    if (size_ > 1 && n <= 1) {
      uint64_t* old = heap_;
      inline_ = n == 1 ? old[0] : 0;
      delete[] old;
    }
    size_ = n;
  }

  friend bool operator==(const BitWords& a, const BitWords& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  void release() {
    if (size_ > 1) delete[] heap_;
  }

  size_t size_ = 0;
  union {
    uint64_t inline_ = 0;
    uint64_t* heap_;
  };
};

}  // namespace detail

// Iterates the set bits of one word, lowest first, as base + bit index.
struct BitIter {
  uint64_t word = 0;
  uint64_t base = 0;

  std::optional<uint64_t> next() {
    if (word == 0) return std::nullopt;
    uint64_t p = base + static_cast<uint64_t>(std::countr_zero(word));
    word &= word - 1;
    return p;
  }
};

// The members of a BitSet in increasing order, lazily. Borrows the words: the
// set must outlive the range and stay unchanged while it is walked.
class BitSetOnes {
 public:
  class iterator {
   public:
    using value_type = uint64_t;
    using difference_type = std::ptrdiff_t;
    using iterator_category = std::input_iterator_tag;

    iterator() = default;
    iterator(const uint64_t* words, size_t count) : words_(words), count_(count) {
      if (count_ > 0) {
        word_ = words_[0];
        skip_zero_words();
      }
    }

    uint64_t operator*() const {
      return index_ * 64 + static_cast<uint64_t>(std::countr_zero(word_));
    }
    iterator& operator++() {
      word_ &= word_ - 1;
      skip_zero_words();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return index_ >= count_; }

   private:
    void skip_zero_words() {
      while (word_ == 0) {
        if (++index_ >= count_) return;
        word_ = words_[index_];
      }
    }

    const uint64_t* words_ = nullptr;
    size_t count_ = 0;
    size_t index_ = 0;   // index of the word being walked; count_ at the end
    uint64_t word_ = 0;  // remaining bits of words_[index_]
  };

  BitSetOnes(const uint64_t* words, size_t count) : words_(words), count_(count) {}
  iterator begin() const { return iterator(words_, count_); }
  std::default_sentinel_t end() const { return {}; }

 private:
  const uint64_t* words_;
  size_t count_;
};

class BitSet {
 public:
  using Words = detail::BitWords;

  // The empty set of length 0 (no words).
  BitSet() = default;
  // All bits clear; ceil(len / 64) zero words. Same as `new_`.
  explicit BitSet(uint64_t len) : words_(word_count_for(len), uint64_t{0}), len_(len) {}

  // ---- Construction ----
  // `new`: all bits clear.
  static BitSet new_(uint64_t len) { return BitSet(len); }
  // Every position below `len` set.
  static BitSet all(uint64_t len);
  // The listed positions below `len`; others are skipped silently; order and
  // repetitions do not matter. Lengths up to 64 never touch the heap.
  static BitSet from_sparse_u32(uint64_t len, std::span<const uint32_t> positions);
  // A copy of `words` with length `len`; absent when the word count is not
  // ceil(len / 64) or the last word has a bit at or past `len`.
  static std::optional<BitSet> from_dense_words(uint64_t len, std::span<const uint64_t> words);
  // The saved form's parts taken as stored: absent only when the word count
  // is not ceil(len / 64) (a shorter word list would make `contains` read past
  // the words). Bits past `len` are kept, since `union_` / `intersection` of
  // sets of unequal lengths can legitimately leave them.
  static std::optional<BitSet> from_stored_parts(uint64_t len, std::span<const uint64_t> words);
  BitSet clone() const { return *this; }

  // The word count that a set of length `len` has.
  static constexpr size_t word_count_for(uint64_t len) {
    return static_cast<size_t>(len / 64 + (len % 64 != 0 ? 1 : 0));
  }

  // ---- Single positions ----
  bool contains(uint64_t p) const {
    return p < len_ && ((words_[static_cast<size_t>(p / 64)] >> (p % 64)) & 1) != 0;
  }
  bool get(uint64_t p) const { return contains(p); }
  // Ignores p >= len.
  void set(uint64_t p) {
    if (p < len_) words_[static_cast<size_t>(p / 64)] |= uint64_t{1} << (p % 64);
  }
  // Ignores p >= len.
  void clear(uint64_t p) {
    if (p < len_) words_[static_cast<size_t>(p / 64)] &= ~(uint64_t{1} << (p % 64));
  }
  // Zeroes every word; length and word count stay.
  void clear_all();

  // ---- Shortening ----
  // Requires m <= len, else unwinds as a broken internal invariant with
  // "BitSet::truncate cannot grow the domain" and leaves the set unchanged.
  void truncate(uint64_t m);

  // ---- Whole-set queries ----
  uint64_t len() const { return len_; }
  size_t word_count() const { return words_.size(); }
  // True when every stored word is zero (also with no words).
  bool is_empty() const;
  bool is_zero() const { return is_empty(); }
  uint64_t count_ones() const;
  std::span<const uint64_t> words() const { return {words_.data(), words_.size()}; }
  // The caller writes whole words and keeps bits past `len` zero.
  std::span<uint64_t> words_mut() { return {words_.data(), words_.size()}; }
  // Set positions in increasing order.
  BitSetOnes iter() const { return BitSetOnes(words_.data(), words_.size()); }
  BitSetOnes iter_ones() const { return iter(); }

  // ---- Binary operations producing a new set (receiver's length) ----
  // `union`: words 0..n-1 ORed with other's.
  BitSet union_(const BitSet& other) const;
  // Words 0..n-1 ANDed with other's; self's later words kept.
  BitSet intersection(const BitSet& other) const;
  // Words 0..n-1 lose other's bits; then the tail mask.
  BitSet difference(const BitSet& other) const;
  // Every stored word inverted; then the tail mask.
  BitSet complement() const;

  // ---- In-place binary operations (common prefix of words) ----
  void union_with(const BitSet& other);
  void union_with_prefix(const BitSet& other) { union_with(other); }
  // Self's words past the prefix stay unchanged.
  void intersect_with(const BitSet& other);
  // True when some word of self changed; false when the prefix is empty.
  bool union_with_changed(const BitSet& other);
  // ORs other into self and returns the positions newly added, as a set of
  // self's length.
  BitSet union_with_delta(const BitSet& other);
  // self |= a & b over the prefix of all three; true when a and b intersect
  // over that prefix, whether or not self changed.
  bool union_intersection_with(const BitSet& a, const BitSet& b);

  // ---- Binary tests (common prefix of words) ----
  bool is_subset(const BitSet& other) const;
  bool is_subset_of_extended(const BitSet& other) const { return is_subset(other); }
  bool is_disjoint(const BitSet& other) const;
  bool is_disjoint_prefix(const BitSet& other) const { return is_disjoint(other); }

  // Word count, words and length all equal.
  friend bool operator==(const BitSet& a, const BitSet& b) {
    return a.len_ == b.len_ && a.words_ == b.words_;
  }

  // Covers the word count, the words in order and the length.
  uint64_t hash() const;
  template <class H>
  friend H AbslHashValue(H h, const BitSet& s) {
    return H::combine(H::combine_contiguous(std::move(h), s.words_.data(), s.words_.size()),
                      s.words_.size(), s.len_);
  }

  // "BitSet { words: [5], len: 3 }"
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const BitSet& s) { return os << s.debug(); }

 private:
  // Keeps only the low (len % 64) bits of the last word.
  void apply_tail_mask();

  Words words_;
  uint64_t len_ = 0;
};

}  // namespace zorvane::lexer

template <>
struct std::hash<zorvane::lexer::BitSet> {
  size_t operator()(const zorvane::lexer::BitSet& s) const noexcept {
    return static_cast<size_t>(s.hash());
  }
};
