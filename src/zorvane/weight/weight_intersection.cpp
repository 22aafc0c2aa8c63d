// Weight intersection: plain, through a prepared run index, and with one
// run given as parts.
#include <algorithm>

#include "zorvane/weight/op_memo.hpp"
#include "zorvane/weight/weight.hpp"
#include "zorvane/weight/weight_internal.hpp"

namespace zorvane::weight {

namespace {

// Per-call cache of token-set intersections keyed by a pair of identities.
// The sets involved are held by the operands for the whole call.
class SetPairCache {
 public:
  std::optional<SharedTokenSet> get(const SharedTokenSet& a, const SharedTokenSet& b) {
    for (const Entry& e : entries_)
      if (e.a == a.identity() && e.b == b.identity()) return e.result;
    std::optional<SharedTokenSet> r = shared_token_intersection(a, b);
    entries_.push_back({a.identity(), b.identity(), r});
    return r;
  }

 private:
  struct Entry {
    uintptr_t a;
    uintptr_t b;
    std::optional<SharedTokenSet> result;
  };
  absl::InlinedVector<Entry, 8> entries_;
};

// Per-call cache keyed by one identity (the other side is fixed).
class SingleSetCache {
 public:
  explicit SingleSetCache(const SharedTokenSet& fixed) : fixed_(fixed) {}
  std::optional<SharedTokenSet> get(const SharedTokenSet& d) {
    for (const Entry& e : entries_)
      if (e.d == d.identity()) return e.result;
    std::optional<SharedTokenSet> r = shared_token_intersection(fixed_, d);
    entries_.push_back({d.identity(), r});
    return r;
  }

 private:
  struct Entry {
    uintptr_t d;
    std::optional<SharedTokenSet> result;
  };
  const SharedTokenSet& fixed_;
  absl::InlinedVector<Entry, 8> entries_;
};

Weight intersect_single_run(uint32_t s, uint32_t e, const SharedTokenSet& tokens,
                            const Weight& w) {
  auto runs = w.runs();
  if (s == e) {
    uint32_t t = s;
    if (runs.empty() || t < runs[0].first) return Weight::empty();
    const Run* hit = nullptr;
    if (t <= runs[0].last) {
      hit = &runs[0];
    } else {
      auto it = std::upper_bound(runs.begin(), runs.end(), t,
                                 [](uint32_t v, const Run& r) { return v < r.first; });
      const Run& r = *std::prev(it);
      if (t <= r.last) hit = &r;
    }
    if (!hit) return Weight::empty();
    SharedTokenSet result;
    if (same_shared_token_set(tokens, hit->tokens)) {
      result = tokens;
    } else {
      auto x = shared_token_intersection(tokens, hit->tokens);
      if (!x) return Weight::empty();
      result = *std::move(x);
    }
    CompactRangeBuilder builder;
    builder.push(t, t, std::move(result));
    return std::move(builder).finish();
  }
  CompactRangeBuilder builder;
  SingleSetCache cache(tokens);
  auto it = std::lower_bound(runs.begin(), runs.end(), s,
                             [](const Run& r, uint32_t v) { return r.last < v; });
  for (; it != runs.end() && it->first <= e; ++it) {
    uint32_t l = std::max(s, it->first);
    uint32_t m = std::min(e, it->last);
    if (same_shared_token_set(it->tokens, tokens)) {
      builder.push(l, m, tokens);
    } else if (auto x = cache.get(it->tokens)) {
      builder.push(l, m, *std::move(x));
    }
  }
  return std::move(builder).finish();
}

}  // namespace

Weight intersect_single_entry_with_weight(const WeightRangeEntry& entry, const Weight& w) {
  return intersect_single_run(entry.first, entry.last, entry.tokens, w);
}

Weight intersect_weight_with_index(const Weight& a, std::span<const WeightRangeEntry> entries) {
  CompactRangeBuilder builder;
  SetPairCache cache;
  const size_t n = entries.size();
  for (const Run& r : a.runs()) {
    size_t j = static_cast<size_t>(
        std::partition_point(entries.begin(), entries.end(),
                             [&](const WeightRangeEntry& x) { return x.last < r.first; }) -
        entries.begin());
    for (; j < n && entries[j].first <= r.last; ++j) {
      uint32_t lo = std::max(r.first, entries[j].first);
      uint32_t hi = std::min(r.last, entries[j].last);
      if (auto x = cache.get(r.tokens, entries[j].tokens)) builder.push(lo, hi, *std::move(x));
    }
  }
  return std::move(builder).finish();
}

Weight Weight::intersection(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.same(b)) return a;
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  if (detail::thread_op_memos_enabled()) {
    if (auto hit = with_public_weight_intersection_memo(
            [&](PublicWeightIntersectionMemo& m) { return m.lookup(a, b); }))
      return *std::move(hit);
  }
  Weight out = intersection_uncached_impl(a, b);
  if (detail::thread_op_memos_enabled())
    with_public_weight_intersection_memo(
        [&](PublicWeightIntersectionMemo& m) { m.store(a, b, out); });
  return out;
}

Weight Weight::intersection_uncached(const Weight& a, const Weight& b) {
  if (a.is_empty() || b.is_empty()) return Weight::empty();
  if (a.same(b)) return a;
  if (a.is_full()) return b;
  if (b.is_full()) return a;
  return intersection_uncached_impl(a, b);
}

Weight Weight::intersection_uncached_impl(const Weight& a, const Weight& b) {
  auto ar = a.runs();
  auto br = b.runs();
  if (ar.empty() || br.empty()) return Weight::empty();
  if (ar.size() == 1 && br.size() == 1) {
    const Run& x = ar[0];
    const Run& y = br[0];
    CompactRangeBuilder builder;
    detail::for_each_two_run_piece(x, y, [&](uint32_t lo, uint32_t hi, bool in_x, bool in_y) {
      if (!in_x || !in_y) return;
      if (auto t = shared_token_intersection(x.tokens, y.tokens)) builder.push(lo, hi, *std::move(t));
    });
    return std::move(builder).finish();
  }
  if (ar.size() == 1) return intersect_single_run(ar[0].first, ar[0].last, ar[0].tokens, b);
  if (br.size() == 1) return intersect_single_run(br[0].first, br[0].last, br[0].tokens, a);

  CompactRangeBuilder builder;
  size_t i = 0, j = 0;
  bool same_as_a = true, same_as_b = true;
  while (true) {
    const Run& x = ar[i];
    const Run& y = br[j];
    uint32_t lo = std::max(x.first, y.first);
    uint32_t hi = std::min(x.last, y.last);
    if (lo <= hi) {
      std::optional<SharedTokenSet> t = shared_token_intersection(x.tokens, y.tokens);
      if (!t) {
        same_as_a = same_as_b = false;
      } else {
        same_as_a = same_as_a && t->same(x.tokens) && y.first <= x.first && x.last <= y.last;
        same_as_b = same_as_b && t->same(y.tokens) && x.first <= y.first && y.last <= x.last;
        builder.push(lo, hi, *std::move(t));
      }
    } else if (x.last < y.first) {
      same_as_a = false;
    } else {
      same_as_b = false;
    }
    uint32_t a1 = x.last, b1 = y.last;
    if (a1 <= b1) ++i;
    if (b1 <= a1) ++j;
    bool a_done = i >= ar.size(), b_done = j >= br.size();
    if (a_done && !b_done) return same_as_a ? a : std::move(builder).finish();
    if (b_done && !a_done) return same_as_b ? b : std::move(builder).finish();
    if (a_done && b_done) {
      if (same_as_a) return a;
      if (same_as_b) return b;
      return std::move(builder).finish();
    }
  }
}

Weight Weight::intersect_single_parts(const Weight& w, uint32_t first, uint32_t last,
                                      const SharedTokenSet& tokens) {
  SharedTokenSet held = tokens;  // one extra reference for the call
  return intersect_single_run(first, last, held, w);
}

WeightIntersectionIndex Weight::intersection_index(const Weight& w) {
  WeightIntersectionIndex index;
  index.entries.reserve(w.run_count());
  for (const Run& r : w.runs()) index.entries.push_back({r.tokens, r.first, r.last});
  index.weight = w;
  return index;
}

Weight Weight::intersection_with_index(const Weight& a, const WeightIntersectionIndex& index) {
  const Weight& w = index.weight;
  if (a.is_empty() || w.is_empty()) return Weight::empty();
  if (a.same(w)) return a;
  if (a.is_full()) return w;
  if (w.is_full()) return a;
  if (detail::thread_op_memos_enabled()) {
    if (auto hit = with_public_weight_intersection_memo(
            [&](PublicWeightIntersectionMemo& m) { return m.lookup(a, w); }))
      return *std::move(hit);
  }
  Weight out = intersect_weight_with_index(a, index.entries);
  if (detail::thread_op_memos_enabled())
    with_public_weight_intersection_memo(
        [&](PublicWeightIntersectionMemo& m) { m.store(a, w, out); });
  return out;
}

}  // namespace zorvane::weight
