#include "zorvane/lexer/ds/bit_set.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zorvane/invariant/invariant.hpp"
#include "zorvane/util/fx_hash.hpp"

namespace zorvane::lexer {

namespace {

// The number of words two sets have in common.
size_t common(const BitSet::Words& a, std::span<const uint64_t> b) {
  return std::min(a.size(), b.size());
}

}  // namespace

BitSet BitSet::all(uint64_t len) {
  BitSet s;
  s.words_ = Words(word_count_for(len), ~uint64_t{0});
  s.len_ = len;
  s.apply_tail_mask();
  return s;
}

BitSet BitSet::from_sparse_u32(uint64_t len, std::span<const uint32_t> positions) {
  if (len > 64) {
    BitSet s(len);
    for (uint32_t p : positions) s.set(p);
    return s;
  }
  // One inline word (or none): build it in a register.
  BitSet s;
  s.len_ = len;
  if (len == 0) return s;
  uint64_t word = 0;
  for (uint32_t p : positions) {
    if (p < len) word |= uint64_t{1} << p;
  }
  s.words_ = Words(&word, 1);
  return s;
}

std::optional<BitSet> BitSet::from_dense_words(uint64_t len, std::span<const uint64_t> words) {
  if (words.size() != word_count_for(len)) return std::nullopt;
  uint64_t tail = len % 64;
  if (tail != 0 && (words.back() >> tail) != 0) return std::nullopt;
  BitSet s;
  s.words_ = Words(words.data(), words.size());
  s.len_ = len;
  return s;
}

std::optional<BitSet> BitSet::from_stored_parts(uint64_t len, std::span<const uint64_t> words) {
  if (words.size() != word_count_for(len)) return std::nullopt;
  BitSet s;
  s.words_ = Words(words.data(), words.size());
  s.len_ = len;
  return s;
}

void BitSet::clear_all() { std::fill(words_.begin(), words_.end(), uint64_t{0}); }

void BitSet::truncate(uint64_t m) {
  if (m > len_) invariant::fail_internal_invariant("BitSet::truncate cannot grow the domain");
  size_t keep = word_count_for(m);
  words_.shrink_to(keep);
  len_ = m;
  apply_tail_mask();
}

void BitSet::apply_tail_mask() {
  uint64_t tail = len_ % 64;
  if (tail != 0 && !words_.empty()) words_.back() &= (uint64_t{1} << tail) - 1;
}

bool BitSet::is_empty() const {
  uint64_t any = 0;
  for (uint64_t w : words_) any |= w;
  return any == 0;
}

uint64_t BitSet::count_ones() const {
  uint64_t n = 0;
  for (uint64_t w : words_) n += static_cast<uint64_t>(std::popcount(w));
  return n;
}

BitSet BitSet::union_(const BitSet& other) const {
  BitSet r = *this;
  r.union_with(other);
  return r;
}

BitSet BitSet::intersection(const BitSet& other) const {
  BitSet r = *this;
  r.intersect_with(other);
  return r;
}

BitSet BitSet::difference(const BitSet& other) const {
  BitSet r = *this;
  size_t n = common(r.words_, other.words());
  uint64_t* a = r.words_.data();
  const uint64_t* b = other.words_.data();
  for (size_t i = 0; i < n; ++i) a[i] &= ~b[i];
  r.apply_tail_mask();
  return r;
}

BitSet BitSet::complement() const {
  BitSet r = *this;
  for (uint64_t& w : r.words_) w = ~w;
  r.apply_tail_mask();
  return r;
}

void BitSet::union_with(const BitSet& other) {
  size_t n = common(words_, other.words());
  uint64_t* a = words_.data();
  const uint64_t* b = other.words_.data();
  for (size_t i = 0; i < n; ++i) a[i] |= b[i];
}

void BitSet::intersect_with(const BitSet& other) {
  size_t n = common(words_, other.words());
  uint64_t* a = words_.data();
  const uint64_t* b = other.words_.data();
  for (size_t i = 0; i < n; ++i) a[i] &= b[i];
}

bool BitSet::union_with_changed(const BitSet& other) {
  size_t n = common(words_, other.words());
  uint64_t* a = words_.data();
  const uint64_t* b = other.words_.data();
  uint64_t added = 0;
  for (size_t i = 0; i < n; ++i) {
    added |= b[i] & ~a[i];
    a[i] |= b[i];
  }
  return added != 0;
}

BitSet BitSet::union_with_delta(const BitSet& other) {
  BitSet delta(len_);
  size_t n = std::min({delta.words_.size(), words_.size(), other.words_.size()});
  uint64_t* d = delta.words_.data();
  uint64_t* a = words_.data();
  const uint64_t* b = other.words_.data();
  for (size_t i = 0; i < n; ++i) {
    d[i] = b[i] & ~a[i];
    a[i] |= b[i];
  }
  return delta;
}

bool BitSet::union_intersection_with(const BitSet& a, const BitSet& b) {
  size_t n = std::min({words_.size(), a.words_.size(), b.words_.size()});
  uint64_t* s = words_.data();
  const uint64_t* x = a.words_.data();
  const uint64_t* y = b.words_.data();
  uint64_t any = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t both = x[i] & y[i];
    any |= both;
    s[i] |= both;
  }
  return any != 0;
}

bool BitSet::is_subset(const BitSet& other) const {
  size_t n = common(words_, other.words());
  const uint64_t* a = words_.data();
  const uint64_t* b = other.words_.data();
  for (size_t i = 0; i < n; ++i) {
    if ((a[i] & ~b[i]) != 0) return false;
  }
  return true;
}

bool BitSet::is_disjoint(const BitSet& other) const {
  size_t n = common(words_, other.words());
  const uint64_t* a = words_.data();
  const uint64_t* b = other.words_.data();
  for (size_t i = 0; i < n; ++i) {
    if ((a[i] & b[i]) != 0) return false;
  }
  return true;
}

uint64_t BitSet::hash() const {
  util::FxHasher h;
  h.add(words_.size());
  for (uint64_t w : words_) h.add(w);
  h.add(len_);
  return h.finish();
}

std::string BitSet::debug() const {
  return fmt::format("BitSet {{ words: [{}], len: {} }}", fmt::join(words_, ", "), len_);
}

}  // namespace zorvane::lexer
