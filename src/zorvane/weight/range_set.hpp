// RangeSet: a sorted set of u32 values held as inclusive ranges.
//
// Invariants: ranges are ascending, pairwise disjoint and never adjacent
// (a.last + 1 < b.first), so two equal sets have identical range lists; the
// element count (u64) is kept exact. Equality compares count and ranges.
//
// This is the project's one small layer for sorted integer-range sets; the
// token sets inside weights are RangeSets. Every operation is a linear merge
// over the range lists; the subset and overlap tests stop at the first
// witness. A set with one range stores it inline (no heap block).
//
// Thread-safety: a plain value type; const access from many threads is safe.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace zorvane::weight {

struct TokenRange {
  uint32_t first = 0;
  uint32_t last = 0;  // inclusive, first <= last
  friend bool operator==(const TokenRange&, const TokenRange&) = default;
};

class RangeSet {
 public:
  using Ranges = absl::InlinedVector<TokenRange, 1>;

  RangeSet() = default;

  // Any order, overlaps and repeats allowed; ranges with first > last ignored.
  static RangeSet from_ranges(std::span<const TokenRange> ranges);
  static RangeSet from_ranges(std::initializer_list<TokenRange> ranges) {
    return from_ranges(std::span<const TokenRange>(ranges.begin(), ranges.size()));
  }
  // Values in any order, repeats allowed.
  static RangeSet from_values(std::span<const uint32_t> values);
  static RangeSet from_values(std::initializer_list<uint32_t> values) {
    return from_values(std::span<const uint32_t>(values.begin(), values.size()));
  }
  // Ranges already ascending and disjoint (adjacent ones are merged here).
  static RangeSet from_sorted_disjoint(std::span<const TokenRange> ranges);
  static RangeSet single(uint32_t value) { return range(value, value); }
  static RangeSet range(uint32_t first, uint32_t last);

  std::span<const TokenRange> ranges() const { return {ranges_.data(), ranges_.size()}; }
  size_t range_count() const { return ranges_.size(); }
  uint64_t len() const { return len_; }
  bool is_empty() const { return ranges_.empty(); }
  bool contains(uint32_t value) const;
  std::vector<uint32_t> values() const;  // ascending; for tests and small sets

  static RangeSet set_union(const RangeSet& a, const RangeSet& b);
  static RangeSet set_intersection(const RangeSet& a, const RangeSet& b);
  static RangeSet set_difference(const RangeSet& a, const RangeSet& b);
  // a ⊆ b: the difference a − b has no first element.
  bool is_subset_of(const RangeSet& b) const;
  // a ∩ b has a first element.
  bool intersects(const RangeSet& b) const;

  friend bool operator==(const RangeSet& a, const RangeSet& b) {
    return a.len_ == b.len_ && a.ranges_ == b.ranges_;
  }
  std::string debug() const;  // "{1..5, 7}"

 private:
  friend class RangeSetBuilder;
  Ranges ranges_;
  uint64_t len_ = 0;
};

// Appends ascending ranges, merging overlapping or adjacent ones; the result
// is canonical. Used by the set operations and by callers that produce
// ranges in order.
class RangeSetBuilder {
 public:
  void add(uint32_t first, uint32_t last);
  bool is_empty() const { return ranges_.empty(); }
  RangeSet finish() &&;

 private:
  RangeSet::Ranges ranges_;
};

}  // namespace zorvane::weight
