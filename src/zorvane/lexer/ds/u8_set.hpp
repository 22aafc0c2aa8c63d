// U8Set: a set of byte values held in 256 bits, as two 128-bit halves. `lo`
// bit b is byte b (0..127); `hi` bit (b - 128) is byte b (128..255). It is the
// payload of byte-class expressions, the byte set of each lexer terminal group
// and the byte alphabet the lexer compiler walks.
//
// The same bits viewed as four u64 words (`words()`): bytes 0..63, 64..127,
// 128..191, 192..255, each with its lowest byte value in bit 0.
//
// Cost: a plain 32-byte value; copies are bitwise, nothing allocates, every
// operation is a few word-wide instructions.
//
// Threads: no synchronisation; read freely, changed only by its owner.
// U8SetIter holds its own copy of the bits, so it borrows nothing.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace zorvane::lexer {

using u128 = unsigned __int128;

// Yields the members of a U8Set in increasing order, removing each from its
// own copy of the halves.
class U8SetIter {
 public:
  U8SetIter() = default;
  U8SetIter(u128 lo, u128 hi) : lo_(lo), hi_(hi) {}

  std::optional<uint8_t> next() {
    if (lo_ != 0) {
      uint8_t b = static_cast<uint8_t>(lowest_bit(lo_));
      lo_ &= lo_ - 1;
      return b;
    }
    if (hi_ != 0) {
      uint8_t b = static_cast<uint8_t>(128 + lowest_bit(hi_));
      hi_ &= hi_ - 1;
      return b;
    }
    return std::nullopt;
  }

  // Range-for support: the iterator is its own range.
  using value_type = uint8_t;
  using difference_type = std::ptrdiff_t;
  using iterator_category = std::input_iterator_tag;
  uint8_t operator*() const {
    return lo_ != 0 ? static_cast<uint8_t>(lowest_bit(lo_))
                    : static_cast<uint8_t>(128 + lowest_bit(hi_));
  }
  U8SetIter& operator++() {
    if (lo_ != 0) {
      lo_ &= lo_ - 1;
    } else {
      hi_ &= hi_ - 1;
    }
    return *this;
  }
  void operator++(int) { ++*this; }
  bool operator==(std::default_sentinel_t) const { return lo_ == 0 && hi_ == 0; }
  U8SetIter begin() const { return *this; }
  std::default_sentinel_t end() const { return {}; }

 private:
  static unsigned lowest_bit(u128 v) {
    uint64_t low = static_cast<uint64_t>(v);
    return low != 0 ? static_cast<unsigned>(std::countr_zero(low))
                    : 64u + static_cast<unsigned>(std::countr_zero(static_cast<uint64_t>(v >> 64)));
  }

  u128 lo_ = 0;
  u128 hi_ = 0;
};

class U8Set {
 public:
  // The empty set.
  constexpr U8Set() = default;
  constexpr U8Set(u128 lo, u128 hi) : lo_(lo), hi_(hi) {}

  // ---- Construction ----
  static constexpr U8Set from_halves(u128 lo, u128 hi) { return U8Set(lo, hi); }
  // Four words: bytes 0..63, 64..127, 128..191, 192..255.
  static constexpr U8Set from_words(const std::array<uint64_t, 4>& w) {
    return U8Set((static_cast<u128>(w[1]) << 64) | w[0], (static_cast<u128>(w[3]) << 64) | w[2]);
  }
  // The given bytes; order and repetitions do not matter.
  static U8Set from_bytes(std::span<const uint8_t> bytes) {
    U8Set s;
    for (uint8_t b : bytes) s.insert(b);
    return s;
  }
  static U8Set from_bytes(std::initializer_list<uint8_t> bytes) {
    return from_bytes(std::span<const uint8_t>(bytes.begin(), bytes.size()));
  }
  // Bytes start..end inclusive; empty when start > end.
  static U8Set from_range(uint8_t start, uint8_t end);
  // All 256 bytes.
  static constexpr U8Set full() { return U8Set(~u128{0}, ~u128{0}); }

  // ---- Fields ----
  constexpr u128 lo() const { return lo_; }
  constexpr u128 hi() const { return hi_; }
  constexpr std::array<uint64_t, 4> words() const {
    return {static_cast<uint64_t>(lo_), static_cast<uint64_t>(lo_ >> 64),
            static_cast<uint64_t>(hi_), static_cast<uint64_t>(hi_ >> 64)};
  }

  // ---- Single bytes ----
  constexpr bool contains(uint8_t b) const {
    return b < 128 ? ((lo_ >> b) & 1) != 0 : ((hi_ >> (b - 128)) & 1) != 0;
  }
  constexpr void insert(uint8_t b) {
    if (b < 128) {
      lo_ |= u128{1} << b;
    } else {
      hi_ |= u128{1} << (b - 128);
    }
  }
  constexpr void remove(uint8_t b) {
    if (b < 128) {
      lo_ &= ~(u128{1} << b);
    } else {
      hi_ &= ~(u128{1} << (b - 128));
    }
  }

  // ---- Whole-set queries ----
  constexpr bool is_empty() const { return lo_ == 0 && hi_ == 0; }
  // Number of members (0..256).
  constexpr uint32_t count() const {
    auto w = words();
    return static_cast<uint32_t>(std::popcount(w[0]) + std::popcount(w[1]) +
                                 std::popcount(w[2]) + std::popcount(w[3]));
  }
  // The smallest member; absent for the empty set.
  std::optional<uint8_t> min() const { return U8SetIter(lo_, hi_).next(); }
  U8SetIter iter() const { return U8SetIter(lo_, hi_); }
  U8SetIter begin() const { return iter(); }
  std::default_sentinel_t end() const { return {}; }

  // ---- Set algebra ----
  // `union`.
  constexpr U8Set union_(const U8Set& o) const { return U8Set(lo_ | o.lo_, hi_ | o.hi_); }
  constexpr U8Set intersection(const U8Set& o) const { return U8Set(lo_ & o.lo_, hi_ & o.hi_); }
  constexpr U8Set difference(const U8Set& o) const { return U8Set(lo_ & ~o.lo_, hi_ & ~o.hi_); }
  constexpr void union_with(const U8Set& o) {
    lo_ |= o.lo_;
    hi_ |= o.hi_;
  }
  // Every member of self is in o.
  constexpr bool is_subset(const U8Set& o) const {
    return (lo_ & ~o.lo_) == 0 && (hi_ & ~o.hi_) == 0;
  }
  // Some byte is in both.
  constexpr bool intersects(const U8Set& o) const {
    return (lo_ & o.lo_) != 0 || (hi_ & o.hi_) != 0;
  }

  friend constexpr bool operator==(const U8Set& a, const U8Set& b) = default;

  uint64_t hash() const;
  template <class H>
  friend H AbslHashValue(H h, const U8Set& s) {
    auto w = s.words();
    return H::combine(std::move(h), w[0], w[1], w[2], w[3]);
  }

  // "U8Set([3, 200])", or "U8Set(17 bytes)" past 16 members.
  std::string debug() const;
  friend std::ostream& operator<<(std::ostream& os, const U8Set& s) { return os << s.debug(); }

 private:
  u128 lo_ = 0;
  u128 hi_ = 0;
};

// ---- Byte partitions (byte classes) ----

// Refines a partition into blocks by one byte set: each block becomes its
// part inside `s` followed by its part outside, empty parts dropped.
std::vector<U8Set> refine_u8_partitions(std::vector<U8Set> blocks, U8Set s);

// Numbers the blocks of a byte partition in their order: `class_of[b]` is
// the block holding byte b, `members[k]` the bytes of block k ascending.
void number_byte_blocks(std::span<const U8Set> blocks, std::array<uint8_t, 256>& class_of,
                        std::vector<std::vector<uint8_t>>& members);

}  // namespace zorvane::lexer

template <>
struct std::hash<zorvane::lexer::U8Set> {
  size_t operator()(const zorvane::lexer::U8Set& s) const noexcept {
    return static_cast<size_t>(s.hash());
  }
};
