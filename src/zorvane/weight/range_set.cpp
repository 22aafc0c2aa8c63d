#include "zorvane/weight/range_set.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace zorvane::weight {

void RangeSetBuilder::add(uint32_t first, uint32_t last) {
  if (first > last) return;
  if (!ranges_.empty()) {
    TokenRange& back = ranges_.back();
    // Merge when overlapping or adjacent; the +1 is done in 64 bits so a
    // range ending at UINT32_MAX cannot wrap.
    if (uint64_t{first} <= uint64_t{back.last} + 1) {
      back.last = std::max(back.last, last);
      return;
    }
  }
  ranges_.push_back({first, last});
}

RangeSet RangeSetBuilder::finish() && {
  RangeSet out;
  uint64_t len = 0;
  for (const TokenRange& r : ranges_) len += uint64_t{r.last} - r.first + 1;
  out.ranges_ = std::move(ranges_);
  out.len_ = len;
  return out;
}

RangeSet RangeSet::range(uint32_t first, uint32_t last) {
  RangeSetBuilder b;
  b.add(first, last);
  return std::move(b).finish();
}

RangeSet RangeSet::from_sorted_disjoint(std::span<const TokenRange> ranges) {
  RangeSetBuilder b;
  for (const TokenRange& r : ranges) b.add(r.first, r.last);
  return std::move(b).finish();
}

RangeSet RangeSet::from_ranges(std::span<const TokenRange> ranges) {
  bool sorted = true;
  for (size_t i = 1; i < ranges.size() && sorted; ++i)
    sorted = ranges[i - 1].first <= ranges[i].first;
  if (sorted) return from_sorted_disjoint(ranges);
  std::vector<TokenRange> copy(ranges.begin(), ranges.end());
  std::sort(copy.begin(), copy.end(), [](const TokenRange& x, const TokenRange& y) {
    return x.first != y.first ? x.first < y.first : x.last < y.last;
  });
  return from_sorted_disjoint(copy);
}

RangeSet RangeSet::from_values(std::span<const uint32_t> values) {
  std::vector<uint32_t> v(values.begin(), values.end());
  std::sort(v.begin(), v.end());
  RangeSetBuilder b;
  for (uint32_t x : v) b.add(x, x);
  return std::move(b).finish();
}

bool RangeSet::contains(uint32_t value) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                             [](uint32_t v, const TokenRange& r) { return v < r.first; });
  if (it == ranges_.begin()) return false;
  return value <= std::prev(it)->last;
}

std::vector<uint32_t> RangeSet::values() const {
  std::vector<uint32_t> out;
  for (const TokenRange& r : ranges_)
    for (uint64_t x = r.first; x <= r.last; ++x) out.push_back(static_cast<uint32_t>(x));
  return out;
}

RangeSet RangeSet::set_union(const RangeSet& a, const RangeSet& b) {
  RangeSetBuilder out;
  size_t i = 0, j = 0;
  while (i < a.ranges_.size() || j < b.ranges_.size()) {
    if (j == b.ranges_.size() ||
        (i < a.ranges_.size() && a.ranges_[i].first <= b.ranges_[j].first)) {
      out.add(a.ranges_[i].first, a.ranges_[i].last);
      ++i;
    } else {
      out.add(b.ranges_[j].first, b.ranges_[j].last);
      ++j;
    }
  }
  return std::move(out).finish();
}

RangeSet RangeSet::set_intersection(const RangeSet& a, const RangeSet& b) {
  RangeSetBuilder out;
  size_t i = 0, j = 0;
  while (i < a.ranges_.size() && j < b.ranges_.size()) {
    const TokenRange& x = a.ranges_[i];
    const TokenRange& y = b.ranges_[j];
    uint32_t lo = std::max(x.first, y.first);
    uint32_t hi = std::min(x.last, y.last);
    if (lo <= hi) out.add(lo, hi);
    if (x.last <= y.last) ++i;
    if (y.last <= x.last) ++j;
  }
  return std::move(out).finish();
}

namespace {

// Calls emit(first, last) for each range of a − b in order; stops early when
// emit returns false.
template <class Emit>
void walk_difference(const RangeSet::Ranges& a, const RangeSet::Ranges& b, Emit&& emit) {
  size_t j = 0;
  for (const TokenRange& r : a) {
    uint64_t cur = r.first;  // next value of r not yet decided
    while (cur <= r.last) {
      while (j < b.size() && b[j].last < cur) ++j;
      if (j == b.size() || b[j].first > r.last) {
        if (!emit(static_cast<uint32_t>(cur), r.last)) return;
        break;
      }
      if (b[j].first > cur) {
        if (!emit(static_cast<uint32_t>(cur), b[j].first - 1)) return;
      }
      cur = uint64_t{b[j].last} + 1;
    }
  }
}

}  // namespace

RangeSet RangeSet::set_difference(const RangeSet& a, const RangeSet& b) {
  RangeSetBuilder out;
  walk_difference(a.ranges_, b.ranges_, [&](uint32_t f, uint32_t l) {
    out.add(f, l);
    return true;
  });
  return std::move(out).finish();
}

bool RangeSet::is_subset_of(const RangeSet& b) const {
  bool found = false;
  walk_difference(ranges_, b.ranges_, [&](uint32_t, uint32_t) {
    found = true;
    return false;
  });
  return !found;
}

bool RangeSet::intersects(const RangeSet& b) const {
  size_t i = 0, j = 0;
  while (i < ranges_.size() && j < b.ranges_.size()) {
    const TokenRange& x = ranges_[i];
    const TokenRange& y = b.ranges_[j];
    if (std::max(x.first, y.first) <= std::min(x.last, y.last)) return true;
    if (x.last <= y.last) ++i;
    else ++j;
  }
  return false;
}

std::string RangeSet::debug() const {
  std::string out = "{";
  for (size_t i = 0; i < ranges_.size(); ++i) {
    if (i) out += ", ";
    if (ranges_[i].first == ranges_[i].last)
      out += fmt::format("{}", ranges_[i].first);
    else
      out += fmt::format("{}..{}", ranges_[i].first, ranges_[i].last);
  }
  out += "}";
  return out;
}

}  // namespace zorvane::weight
