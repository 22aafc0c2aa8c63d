// Overrides and token remapping: patching token sets on chosen TSIDs,
// lifting a weight through coordinate runs, reading sets at sorted TSIDs and
// remapping every token set of a weight.
#include <algorithm>

#include "zorvane/invariant/check.hpp"
#include "zorvane/weight/weight.hpp"

namespace zorvane::weight {

namespace {

// Ascending runs, touching equal ones merged as they arrive.
class WorkingList {
 public:
  void push(uint32_t first, uint32_t last, const SharedTokenSet& tokens) {
    if (last < first || tokens->is_empty()) return;
    if (!list_.empty()) {
      WeightRangeEntry& back = list_.back();
      if (back.last != kReservedId && back.last + 1 == first &&
          same_shared_token_set(back.tokens, tokens)) {
        back.last = last;
        return;
      }
    }
    list_.push_back({tokens, first, last});
  }
  std::span<const WeightRangeEntry> entries() const { return {list_.data(), list_.size()}; }

 private:
  absl::InlinedVector<WeightRangeEntry, 16> list_;
};

}  // namespace

Weight Weight::with_sparse_tsid_overrides(const Weight& w, std::span<const PointEntry> overrides) {
  if (overrides.empty() || w.is_full()) return w;
  CompactRangeBuilder builder;
  size_t i = 0;
  for (const Run& r : w.runs()) {
    uint32_t c = r.first;
    bool rest = true;  // [c, r.last] still to push
    while (i < overrides.size() && overrides[i].tsid < c) {
      if (!overrides[i].tokens->is_empty())
        builder.push(overrides[i].tsid, overrides[i].tsid, overrides[i].tokens);
      ++i;
    }
    while (rest && i < overrides.size() && overrides[i].tsid <= r.last) {
      uint32_t t = overrides[i].tsid;
      if (c < t) builder.push(c, t - 1, r.tokens);
      if (!overrides[i].tokens->is_empty()) builder.push(t, t, overrides[i].tokens);
      ++i;
      if (t == r.last) rest = false;  // c = t + 1 would pass the run's end
      else c = t + 1;
    }
    if (rest && c <= r.last) builder.push(c, r.last, r.tokens);
  }
  for (; i < overrides.size(); ++i)
    if (!overrides[i].tokens->is_empty())
      builder.push(overrides[i].tsid, overrides[i].tsid, overrides[i].tokens);
  return std::move(builder).finish();
}

Weight Weight::lift_sorted_coordinate_runs(const Weight& w,
                                           std::span<const CoordinateRun> coordinate_runs) {
  auto runs = w.runs();
  CompactRangeBuilder builder;
  size_t k = 0;
  for (const CoordinateRun& c : coordinate_runs) {
    while (k < runs.size() && runs[k].last < c.source) ++k;
    if (k >= runs.size()) break;
    if (runs[k].first <= c.source && c.first <= c.last) builder.push(c.first, c.last, runs[k].tokens);
  }
  // Target ranges need not ascend; the builder sorts and merges at finish.
  return std::move(builder).finish();
}

std::vector<SharedTokenSet> Weight::shared_tokens_for_sorted_tsids(
    const Weight& w, std::span<const uint32_t> tsids) {
  std::vector<SharedTokenSet> out;
  out.reserve(tsids.size());
  if (w.is_full()) {
    if (w.runs().empty())
      invariant::fail_internal_invariant("full weight must retain its sentinel token set");
    out.assign(tsids.size(), w.runs()[0].tokens);
    return out;
  }
  auto runs = w.runs();
  size_t k = 0;
  for (uint32_t t : tsids) {
    if (t == kReservedId) {
      out.push_back(empty_rangeset());
      continue;
    }
    while (k < runs.size() && runs[k].last < t) ++k;
    if (k < runs.size() && runs[k].first <= t)
      out.push_back(runs[k].tokens);
    else
      out.push_back(empty_rangeset());
  }
  return out;
}

Weight Weight::with_sparse_tsid_range_overrides_intersection(const Weight& w,
                                                             std::span<const Run> overrides,
                                                             const Weight& d) {
  if (d.is_empty()) return Weight::empty();
  if (w.is_full() || overrides.empty()) return intersection(w, d);
  // A w without runs takes the overrides alone (the same reading as
  // with_sparse_tsid_overrides), intersected with d.

  WorkingList work;
  auto runs = w.runs();
  size_t k = 0;
  uint32_t cur_first = runs.empty() ? 0 : runs[0].first;
  auto advance = [&] {
    if (++k < runs.size()) cur_first = runs[k].first;
  };
  for (const Run& o : overrides) {
    const uint32_t x = o.first, y = o.last;
    while (k < runs.size() && runs[k].last < x) {
      work.push(cur_first, runs[k].last, runs[k].tokens);
      advance();
    }
    if (k < runs.size() && cur_first < x) {
      work.push(cur_first, x - 1, runs[k].tokens);
      cur_first = x;
    }
    work.push(x, y, o.tokens);
    while (k < runs.size() && runs[k].last <= y) advance();
    if (k < runs.size() && cur_first <= y) cur_first = y + 1;  // y < runs[k].last here
  }
  for (; k < runs.size(); advance()) work.push(cur_first, runs[k].last, runs[k].tokens);

  CompactRangeBuilder builder;
  if (d.is_full()) {
    for (const WeightRangeEntry& e : work.entries()) builder.push(e.first, e.last, e.tokens);
    return std::move(builder).finish();
  }
  struct PairEntry {
    uintptr_t a;
    uintptr_t b;
    std::optional<SharedTokenSet> result;
  };
  absl::InlinedVector<PairEntry, 8> cache;
  auto intersect = [&](const SharedTokenSet& a, const SharedTokenSet& b) {
    for (const PairEntry& e : cache)
      if (e.a == a.identity() && e.b == b.identity()) return e.result;
    auto r = shared_token_intersection(a, b);
    cache.push_back({a.identity(), b.identity(), r});
    return r;
  };
  auto druns = d.runs();
  size_t j = 0;
  for (const WeightRangeEntry& e : work.entries()) {
    while (j < druns.size() && druns[j].last < e.first) ++j;
    if (j >= druns.size()) break;
    for (size_t m = j; m < druns.size() && druns[m].first <= e.last; ++m) {
      uint32_t lo = std::max(e.first, druns[m].first);
      uint32_t hi = std::min(e.last, druns[m].last);
      if (auto t = intersect(e.tokens, druns[m].tokens)) builder.push(lo, hi, *std::move(t));
      if (druns[m].last > e.last) break;
      j = m + 1;
    }
  }
  return std::move(builder).finish();
}

Weight Weight::remap_token_sets_preserving_tsid_ranges(
    const Weight& w, absl::FunctionRef<SharedTokenSet(const SharedTokenSet&)> remap) {
  if (w.is_empty() || w.is_full()) return w;
  RunMap map;
  for (const Run& r : w.runs()) {
    SharedTokenSet t = remap(r.tokens);
    if (!t || t->is_empty()) continue;
    if (!map.runs.empty()) {
      Run& back = map.runs.back();
      if (back.last != kReservedId && back.last + 1 == r.first &&
          same_shared_token_set(back.tokens, t)) {
        back.last = r.last;
        continue;
      }
    }
    map.runs.push_back(Run{r.first, r.last, std::move(t)});
  }
  if (map.runs.empty()) return Weight::empty();
  map.recount();
  return finalize_weight_map(std::move(map));
}

}  // namespace zorvane::weight
